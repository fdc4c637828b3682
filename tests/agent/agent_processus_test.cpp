// The agent executable itself, as a person or the session start-up runs it:
// its start-up lines, the local API it serves, and the singleton that sends a
// second start of the same account home without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fake_session_entourage.h"
#include "local/operations.h"
#include "port/tcp_serveur.h"
#include "agent_processus.h"
#include "ligne_boucle.h"
#include "support.h"
#include "trust_dossier_local.h"

namespace {

using agent_processus::attendreLigne;
using agent_processus::portLibre;

TEST(AgentProcessus, StartsServesTheLocalApiAndASecondStartLeavesSilently) {
  ASSERT_TRUE(port::demarrerReseau());
  // The directory thread makes the PC's identity: never in the account's own folder.
  test::DossierLocalTemporaire local;
  const std::uint16_t port = portLibre();
  ASSERT_NE(port, 0);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ORVANE_PORT_API_LOCALE", std::to_string(port)}};

  test::JournalDepuis journal;
  test::Enfant premier(test::Programme{ORVANE_AGENT_EXE}, {}, env);
  ASSERT_TRUE(premier.lance());
  ASSERT_TRUE(attendreLigne(journal, "local API listening on 127.0.0.1:" + std::to_string(port)))
      << journal.nouveau();
  const std::string debut = journal.sansHorodatage();
  const auto starting = debut.find("=== orvane-agent starting ===\r\n");
  const auto ligne = debut.find("agent: demarrage 3.312.0 ; Windows demarre depuis ");
  ASSERT_NE(starting, std::string::npos) << debut;
  ASSERT_NE(ligne, std::string::npos) << debut;
  EXPECT_LT(starting, ligne);
  EXPECT_NE(debut.find(" ; agent precedent : ", ligne), std::string::npos);

  // This test is no registered agent-tasks process: served, the answer is
  // the refusal that closes the door, never a status.
  const std::string reponse = test::echangerLigne(port, "{\"op\":\"status\"}\n", 10000);
  EXPECT_EQ(reponse, std::string(api_locale::kRefus));

  test::Enfant second(test::Programme{ORVANE_AGENT_EXE}, {}, env);
  ASSERT_TRUE(second.lance());
  ASSERT_TRUE(second.finiAvant(30000));
  EXPECT_EQ(second.attendre(), 0);
  EXPECT_EQ(journal.occurrences("=== orvane-agent starting ==="), 1);
  EXPECT_EQ(journal.occurrences("agent: demarrage "), 1);
  EXPECT_FALSE(premier.finiAvant(0));
}

TEST(AgentProcessus, AWorkerWithoutTheServicesStopEventRunsOnAndSaysSo) {
  ASSERT_TRUE(port::demarrerReseau());
  test::DossierLocalTemporaire local;
  const std::uint16_t port = portLibre();
  ASSERT_NE(port, 0);
  test::JournalDepuis journal;
  test::Enfant ouvrier(test::Programme{ORVANE_AGENT_EXE}, {"--session"},
                       {{"ORVANE_PORT_API_LOCALE", std::to_string(port)}});
  ASSERT_TRUE(ouvrier.lance());
  ASSERT_TRUE(attendreLigne(journal, "ouvrier: demande d'arret du service introuvable ("))
      << journal.nouveau();
  const std::string texte = journal.sansHorodatage();
  const auto banniere = texte.find("=== ouvrier de service, session ");
  ASSERT_NE(banniere, std::string::npos) << texte;
  EXPECT_LT(banniere, texte.find("=== orvane-agent starting ==="));
  EXPECT_NE(texte.find(") \xe2\x80\x94 il imposera l'arret\r\n"), std::string::npos) << texte;
  EXPECT_FALSE(ouvrier.finiAvant(0));
}

}  // namespace

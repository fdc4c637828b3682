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
#include "support.h"
#include "trust_dossier_local.h"

namespace {

std::uint16_t portLibre() {
  int erreur = 0;
  const port::SocketTcp s = port::ecouter(port::kBoucleLocale, 0, erreur);
  return s.valide() ? port::portLocal(s) : 0;
}

std::string echanger(std::uint16_t port, const std::string& ligne) {
  int erreur = 0;
  const port::SocketTcp c = port::connecterBoucle(port, erreur);
  if (!c.valide()) return "connexion impossible " + std::to_string(erreur);
  std::size_t envoyes = 0;
  port::envoyerTout(c, reinterpret_cast<const std::uint8_t*>(ligne.data()), ligne.size(), 2000,
                    envoyes);
  std::string recu;
  std::uint8_t b[4096];
  while (port::attendreLisible(c, 10000) == 1) {
    const long n = port::recevoir(c, b, sizeof b);
    if (n <= 0) break;
    recu.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  return recu;
}

// A bounded wait on another process (a wine start costs seconds).
bool attendreLigne(const test::JournalDepuis& journal, const std::string& texte) {
  for (int i = 0; i < 300; ++i) {
    if (journal.contient(texte)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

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
  const std::string reponse = echanger(port, "{\"op\":\"status\"}\n");
  EXPECT_EQ(reponse, std::string(api_locale::kRefus));

  test::Enfant second(test::Programme{ORVANE_AGENT_EXE}, {}, env);
  ASSERT_TRUE(second.lance());
  ASSERT_TRUE(second.finiAvant(30000));
  EXPECT_EQ(second.attendre(), 0);
  EXPECT_EQ(journal.occurrences("=== orvane-agent starting ==="), 1);
  EXPECT_EQ(journal.occurrences("agent: demarrage "), 1);
  EXPECT_FALSE(premier.finiAvant(0));
}

}  // namespace

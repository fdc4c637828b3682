// The development agent's worker and its stand-in for the service's stop
// event: a FIFO beside relay.conf that the stopper writes one byte into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/relay_config.h"
#include "agent/securite_noyau.h"
#include "agent_processus.h"
#include "support.h"
#include "trust_dossier_local.h"

namespace {

TEST(AgentProcessusLinux, TheWorkerEndsOnlyOnAStopEventOfTheSystemAccount) {
  test::DossierLocalTemporaire local;
  const auto fifo = agent::detail::cheminVoisin("OrvaneArretOuvrier");
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Retrait {
    std::filesystem::path p;
    ~Retrait() { std::filesystem::remove(p); }
  } retrait{fifo};
  const std::uint16_t port = agent_processus::portLibre();
  ASSERT_NE(port, 0);

  test::JournalDepuis journal;
  test::Enfant ouvrier(test::Programme{ORVANE_AGENT_EXE}, {"--session"},
                       {{"ORVANE_PORT_API_LOCALE", std::to_string(port)}});
  ASSERT_TRUE(ouvrier.lance());
  ASSERT_TRUE(agent_processus::attendreLigne(journal, "local API listening on"))
      << journal.nouveau();

  if (agent::compteDuProcessus() != std::string(agent::compteSysteme())) {
    // Made by an ordinary account: not the service's, so never obeyed.
    ASSERT_TRUE(agent_processus::attendreLigne(
        journal, "ouvrier: demande d'arret ignoree : objet d'un autre compte"));
    EXPECT_FALSE(ouvrier.finiAvant(200));
    return;
  }
  // Nothing arrives until the stopper writes.
  EXPECT_FALSE(ouvrier.finiAvant(200));
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  ASSERT_TRUE(ouvrier.finiAvant(10000));
  EXPECT_EQ(ouvrier.attendre(), 0);
  const std::string texte = journal.sansHorodatage();
  const auto fin = texte.rfind("=== orvane-agent arret ===\r\n");
  ASSERT_NE(fin, std::string::npos) << texte;
  EXPECT_EQ(fin + std::string("=== orvane-agent arret ===\r\n").size(), texte.size());
}

}  // namespace

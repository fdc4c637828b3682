// The stand-in's loopback check reads the client port of its own, still
// open connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "agent/tasks_watch.h"

namespace {

TEST(TachesLinux, TheCheckReadsTheClientPortOfItsOwnConnection) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t n = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  const std::uint16_t port = ntohs(a.sin_port);

  std::uint16_t vuClient = 0, vuServeur = 0, accepte = 0;
  agent::SourcesDesTaches src;
  src.identiteDuServeur = [&](std::uint16_t c, std::uint16_t s) {
    vuClient = c;
    vuServeur = s;
    sockaddr_in pair{};
    socklen_t m = sizeof pair;
    const int x = accept(l, reinterpret_cast<sockaddr*>(&pair), &m);
    if (x >= 0) {
      accepte = ntohs(pair.sin_port);
      close(x);
    }
    return agent::IdentiteDuServeur{true, "S-1-22-1-1000"};
  };
  src.compteDuServiceInscrit = [] { return std::optional<std::string>("S-1-22-1-1000"); };
  std::atomic<bool> averti{false};
  EXPECT_TRUE(agent::taches::controler(agent::taches::systemeDuPoste(), src, averti, port));
  EXPECT_EQ(vuServeur, port);
  EXPECT_NE(vuClient, 0);
  EXPECT_EQ(vuClient, accepte);
  close(l);
  EXPECT_FALSE(agent::taches::controler(agent::taches::systemeDuPoste(), src, averti, port));
}

TEST(TachesLinux, NoTaskSchedulerHereMeansTheStartFails) {
  // The stand-in never finds a schtasks.exe outside the named folder.
  EXPECT_FALSE(agent::demanderLeServiceDesTaches());
}

}  // namespace

// The Winsock connect with a deadline, under wine: a listener whose queue
// is full never completes a further connection, a closed port refuses.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "port/tcp.h"

namespace {

TEST(TcpDelaiWindows, LeDelaiBorneLaConnexion) {
  // The raw socket calls below need Winsock started, so reseau has to live until the end of the
  // test.
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  const SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(l, INVALID_SOCKET);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one, which getsockname then reads back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  int len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  // Nothing accepts on the listener, so these connections take up its queue. Their results are
  // ignored, since some may succeed and others time out, but the vector keeps the objects alive
  // during the measured attempt.
  std::vector<port::ConnexionTcp> remplissage(3);
  for (auto& c : remplissage) c.connecter("127.0.0.1", port, 200);
  port::ConnexionTcp c;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.connecter("127.0.0.1", port, 300));
  const auto duree = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(c.echec(), port::EchecTcp::connexion);
  // 50 ms under the deadline is allowed for timer granularity.
  EXPECT_GE(duree, std::chrono::milliseconds(250));
  EXPECT_LT(duree, std::chrono::seconds(2));
  ::closesocket(l);

  // With the listener closed the port refuses, which gives the same failure code as the expired
  // deadline.
  EXPECT_FALSE(c.connecter("127.0.0.1", port, 3000));  // now closed: refused
  EXPECT_EQ(c.echec(), port::EchecTcp::connexion);
  EXPECT_FALSE(c.connecter("nom-qui-n-existe-pas.invalid", 80, 1000));
  EXPECT_EQ(c.echec(), port::EchecTcp::resolution);
}

}  // namespace

// The connect deadline, on both targets (Winsock under wine).
#include <gtest/gtest.h>

#include <chrono>

#include "port/tcp.h"
#include "trou_noir.h"

namespace {

// The lower bound leaves 50 ms of timer tolerance under the 300 ms asked for. The upper bound
// shows that the given deadline ended the attempt, not the system's much longer one.
TEST(TcpDelai, LeDelaiBorneLaConnexionQuiNAboutitPas) {
  test::TrouNoir trou;
  ASSERT_NE(trou.port(), 0);
  port::ConnexionTcp c;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.connecter("127.0.0.1", trou.port(), 300));
  const auto duree = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(c.echec(), port::EchecTcp::connexion);
  EXPECT_FALSE(c.ouverte());
  EXPECT_GE(duree, std::chrono::milliseconds(250));
  EXPECT_LT(duree, std::chrono::seconds(2));

  trou.fermer();
  // The same object is used again after a failure. A refusal and an expired deadline both report
  // connexion.
  EXPECT_FALSE(c.connecter("127.0.0.1", trou.port(), 3000));  // refused now
  EXPECT_EQ(c.echec(), port::EchecTcp::connexion);
}

TEST(TcpDelai, NomIntrouvable) {
  port::DemarrageReseau reseau;
  port::ConnexionTcp c;
  // The .invalid domain is reserved and never resolves, so this fails before any connection is
  // tried.
  EXPECT_FALSE(c.connecter("nom-qui-n-existe-pas.invalid", 80, 1000));
  EXPECT_EQ(c.echec(), port::EchecTcp::resolution);
}

}  // namespace

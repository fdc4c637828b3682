/*
 * Sends datagrams between two real loopback sockets, checks that a port can be held exclusively,
 * then times a short wait. The socket tests start the network before opening anything. They bind
 * to port 0, which lets the system choose, and read the address back to know where to send or
 * which port to contest.
 */
#include "port/udp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "port/minuterie.h"

namespace {

TEST(Udp, DatagramsCrossLoopbackWithTheirSource) {
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  const port::PriseUdp a = port::udpOuvrir();
  const port::PriseUdp b = port::udpOuvrir();
  ASSERT_NE(a, port::kPriseUdpInvalide);
  ASSERT_NE(b, port::kPriseUdpInvalide);
  ASSERT_TRUE(port::udpLier(a, {port::kBoucleLocale, 0}));
  ASSERT_TRUE(port::udpLier(b, {port::kBoucleLocale, 0}));
  const auto adA = port::udpAdresseLocale(a);
  const auto adB = port::udpAdresseLocale(b);
  ASSERT_TRUE(adA && adB);
  EXPECT_EQ(adA->adresse, port::kBoucleLocale);
  EXPECT_NE(adA->port, 0);
  EXPECT_TRUE(port::udpTamponEmission(a, 1 << 20));
  ASSERT_TRUE(port::udpEnvoyer(a, "bonjour", 7, *adB));
  char tampon[16] = {};
  port::AdresseUdp source;
  // b was bound before the send, so the datagram waits in its queue; 2000 ms is only a ceiling.
  ASSERT_EQ(port::udpRecevoir(b, tampon, sizeof tampon, source, 2000), 7);
  EXPECT_EQ(std::string(tampon, 7), "bonjour");
  EXPECT_EQ(source, *adA);
  // Nothing more: the wait ends empty.
  EXPECT_EQ(port::udpRecevoir(b, tampon, sizeof tampon, source, 10), 0);
  // A datagram longer than the buffer arrives cut and says so, from its
  // sender (Windows reports it as an error, Linux does not); one that just
  // fits is whole.
  bool tronque = false;
  ASSERT_TRUE(port::udpEnvoyer(a, "0123456789abcdefXYZ", 19, *adB));
  // Cleared so that the comparison below proves that a cut datagram still fills in its sender.
  source = {};
  EXPECT_EQ(port::udpRecevoir(b, tampon, 8, source, 2000, &tronque), 8);
  EXPECT_EQ(std::string(tampon, 8), "01234567");
  EXPECT_TRUE(tronque);
  EXPECT_EQ(source, *adA);
  ASSERT_TRUE(port::udpEnvoyer(a, "01234567", 8, *adB));
  // The tail of the cut datagram is gone: this receive gets the next one. tronque is still true
  // here, so the call itself must reset it.
  EXPECT_EQ(port::udpRecevoir(b, tampon, 8, source, 2000, &tronque), 8);
  EXPECT_FALSE(tronque);
  EXPECT_EQ(port::udpRecevoir(b, tampon, 8, source, 10, &tronque), 0);
  EXPECT_FALSE(tronque);
  port::udpFermer(a);
  port::udpFermer(b);
  EXPECT_FALSE(port::udpEnvoyer(port::kPriseUdpInvalide, "x", 1, *adB));
  // -1 is an error, unlike the 0 of an expired wait.
  EXPECT_EQ(port::udpRecevoir(port::kPriseUdpInvalide, tampon, 8, source, 0), -1);
}

TEST(Udp, AnExclusivePortCannotBeBoundTwice) {
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  const port::PriseUdp a = port::udpOuvrir();
  const port::PriseUdp b = port::udpOuvrir();
  ASSERT_TRUE(port::udpExclusif(a));
  ASSERT_TRUE(port::udpExclusif(b));
  unsigned long erreur = 0;
  ASSERT_TRUE(port::udpLier(a, {0, 0}, &erreur)) << erreur;
  const auto adA = port::udpAdresseLocale(a);
  ASSERT_TRUE(adA);
  // Same port and same address 0 as a, so the bind must fail and fill in erreur.
  EXPECT_FALSE(port::udpLier(b, {0, adA->port}, &erreur));
  EXPECT_NE(erreur, 0u);
  port::udpFermer(a);
  // Once the holder closed it, the port is free again.
  EXPECT_TRUE(port::udpLier(b, {0, adA->port}, &erreur)) << erreur;
  port::udpFermer(b);
}

TEST(MinuterieFine, WaitsAboutTheAskedTime) {
  unsigned long erreur = 0;
  auto m = port::creerMinuterieFine(&erreur);
  ASSERT_TRUE(m) << erreur;
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_TRUE(m->attendre(2000));
  // The margin of 100 microseconds tolerates a timer that ends slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - debut, std::chrono::microseconds(1900));
  EXPECT_TRUE(m->attendre(0));
}

}  // namespace

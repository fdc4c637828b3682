/*
 * Checks that crypto::RoutingTag yields the first 16 bytes of HMAC-SHA-256 over a message, under a
 * 32-byte key that poser must load before calculer can succeed. Fixed tags pin known answers, then
 * random data compares the result with mbedTLS for lengths 0 to 300. The last test leaves the tag
 * class aside and runs the two compression functions side by side.
 */
#include "trust/routing_tag.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/md.h>

#include "port/primitives.h"

namespace {

using Tag = std::array<std::uint8_t, 16>;

std::string enHex(const Tag& t) {
  static const char* c = "0123456789abcdef";
  std::string r;
  for (auto b : t) {
    r += c[b >> 4];
    r += c[b & 15];
  }
  return r;
}

std::array<std::uint8_t, 17> entete() {
  std::array<std::uint8_t, 17> e{};
  // The bytes run from 0x20 to 0x30; the expected tags below were computed over exactly this
  // pattern.
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(0x20 + i);
  return e;
}

// Expected values from Python's hmac and openssl dgst -mac HMAC.
TEST(RoutingTag, PremiersOctetsDeHmacSha256) {
  std::array<std::uint8_t, 32> k1{}, k2{};
  for (std::size_t i = 0; i < 32; ++i) k1[i] = static_cast<std::uint8_t>(i);
  k2.fill(0xa5);
  const auto e = entete();

  crypto::RoutingTag rt;
  Tag t{};
  ASSERT_TRUE(rt.poser(k1.data()));
  ASSERT_TRUE(rt.calculer(e.data(), e.size(), t.data()));
  EXPECT_EQ(enHex(t), "d374b1d996d675ae0b744946981232b4");
  // Reset between datagrams: the same input gives the same tag again.
  Tag t2{};
  ASSERT_TRUE(rt.calculer(e.data(), e.size(), t2.data()));
  EXPECT_EQ(t2, t);

  // A new session key replaces the old one.
  ASSERT_TRUE(rt.poser(k2.data()));
  ASSERT_TRUE(rt.calculer(e.data(), e.size(), t.data()));
  EXPECT_EQ(enHex(t), "1a5f14aeb6607958898836e08f87fc29");
  // Length 0 is valid input: the tag is then the HMAC of the empty message under k2.
  ASSERT_TRUE(rt.calculer(e.data(), 0, t.data()));
  EXPECT_EQ(enHex(t), "4ca4726a232e3a8c75117ce5ee59a0a4");
}

TEST(RoutingTag, SansCleRienNestCalcule) {
  crypto::RoutingTag rt;
  Tag t;
  // A non-zero fill makes a stray write visible, even one that merely clears the output.
  t.fill(0x77);
  const auto e = entete();
  EXPECT_FALSE(rt.calculer(e.data(), e.size(), t.data()));
  Tag intact;
  intact.fill(0x77);
  EXPECT_EQ(t, intact);
}

}  // namespace

namespace {

// Every length around the block edges, against mbedTLS's own HMAC; and each
// compression form against the other on random blocks.
TEST(RoutingTag, AgreesWithTheLibrarysHmacAtEveryLength) {
  std::uint8_t cle[32];
  crypto::aleatoire(cle, sizeof cle);
  crypto::RoutingTag rt;
  ASSERT_TRUE(rt.poser(cle));
  std::vector<std::uint8_t> data(300);
  crypto::aleatoire(data.data(), data.size());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    std::uint8_t attendu[32];
    ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), cle, sizeof cle,
                              data.data(), n, attendu),
              0);
    Tag t{};
    ASSERT_TRUE(rt.calculer(data.data(), n, t.data()));
    EXPECT_EQ(std::memcmp(t.data(), attendu, t.size()), 0) << n;
  }
}

TEST(RoutingTag, BothCompressionFormsAgree) {
  std::uint32_t a[8], b[8];
  std::uint8_t bloc[64] = {};
  crypto::aleatoire(reinterpret_cast<std::uint8_t*>(a), sizeof a);
  std::memcpy(b, a, sizeof a);
  // This first call only probes for support, but on success it also advances b, hence the second
  // copy from a before the loop.
  const bool materiel = crypto::detail::compresserSha256Materiel(b, bloc);
  if (!materiel) GTEST_SKIP() << "no SHA instructions on this processor";
  std::memcpy(b, a, sizeof a);
  // Neither state is reset between rounds, so each block is compressed from the previous round's
  // output.
  for (int i = 0; i < 200; ++i) {
    crypto::aleatoire(bloc, sizeof bloc);
    crypto::detail::compresserSha256Portable(a, bloc);
    ASSERT_TRUE(crypto::detail::compresserSha256Materiel(b, bloc));
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << i;
  }
}

}  // namespace

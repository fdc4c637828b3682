#include "trust/elligator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "trust_octets.h"

namespace {

using test::hex;
using test::Octets;
using test::versHex;

std::string map(const Octets& in) {
  std::uint8_t out[32];
  crypto_elligator_map(out, in.data());
  return versHex(out, 32);
}

// Points whose images are known from outside: the CPace X25519 vector's
// reduced hash and its generator, and 0, which maps to -A or 0 (here 0,
// because -A is not a square modulo p).
TEST(Elligator, KnownImages) {
  struct Cas {
    const char* entree;
    const char* sortie;
  } cas[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      // p - (the draft's 255-bit value), below 2^254 as the map requires
      {"dd fb 8e 67 17 3b 35 30 f5 47 59 2f 53 cc 84 75 1b 68 df 62 fb d0 80 c5 af 6b a7 9c 6b 17 de 03",
       "4e6098733061c0e8486611a904fe5edb049804d26130a44131a6229e55c5c321"},
  };
  for (const auto& c : cas) EXPECT_EQ(map(hex(c.entree)), c.sortie) << c.entree;
}

TEST(Elligator, TwoTopBitsIgnoredAndOutputCanonical) {
  Octets in = hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd2f");
  const std::string ref = map(in);
  for (std::uint8_t haut : {0x40, 0x80, 0xC0}) {
    Octets v = in;
    v[31] |= haut;
    EXPECT_EQ(map(v), ref);
  }
  // Canonical: the top bit of the output is never set.
  EXPECT_LT(hex(ref)[31], 0x80);
}

TEST(Elligator, OutputMayAliasInput) {
  Octets in = hex("f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f");
  const std::string ref = map(in);
  crypto_elligator_map(in.data(), in.data());
  EXPECT_EQ(versHex(in), ref);
}

}  // namespace

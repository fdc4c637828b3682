/*
 * Pins the text form of public keys that people compare by eye, and the checks made on a key's
 * shape. The encoder is tested alone first, then the fingerprint, which shows 16 of its symbols,
 * or 80 bits, in dashed groups. Length is enforced by the fingerprint itself, while the all-zero
 * key is refused only by the separate plausibility test.
 */
#include "trust/fingerprint.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "outils_trust.h"

namespace {

using trust_test::Octets;

Octets octetsDe(const std::string& s) { return Octets(s.begin(), s.end()); }

// Bits are taken five at a time and the last group is filled with zeros on the right: 0xFF splits
// into 11111 and 11100, which are 31 and 28, hence ZW.
TEST(Base32, EncodesMostSignificantBitFirstWithoutPadding) {
  const struct {
    Octets entree;
    const char* attendu;
  } cas[] = {
      {{}, ""},
      {{0xFF}, "ZW"},
      {octetsDe("abc"), "C5H66"},
      {{0x00, 0x00}, "0000"},
      {{1, 2, 3, 4, 5}, "04106105"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ZZZZZZZZ"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.attendu);
    EXPECT_EQ(pairing::base32_encode(c.entree), c.attendu);
  }
  // The size is 8n / 5 rounded up: one byte gives 2 symbols, three give 5, and twelve give 20.
  for (std::size_t n = 0; n <= 12; ++n)
    EXPECT_EQ(pairing::base32_encode(Octets(n, 0xA5)).size(), (8 * n + 4) / 5) << n;
}

TEST(Fingerprint, KnownKeys) {
  Octets neuf(32, 0);
  neuf[0] = 9;
  Octets suite(32);
  for (int i = 0; i < 32; ++i) suite[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(pairing::fingerprint(neuf), "6KP8-3PYT-Z4A8-ASYW");
  EXPECT_EQ(pairing::fingerprint(suite), "CC6W-TAB6-RGSP-D48J");
  // Only the plausibility check refuses the zero key.
  EXPECT_EQ(pairing::fingerprint(Octets(32, 0)), "CSM7-NBFR-CAYQ-EV4F");
}

TEST(Fingerprint, RefusesKeysThatAreNot32Bytes) {
  for (std::size_t n : {0, 1, 31, 33, 64}) {
    SCOPED_TRACE(n);
    try {
      pairing::fingerprint(Octets(n, 1));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cle publique de taille invalide");
    }
  }
}

TEST(Fingerprint, IsFourGroupsOfTheCrockfordAlphabet) {
  for (int i = 0; i < 200; ++i) {
    Octets k(32);
    // The cast wraps modulo 256; as 31 is odd, the 200 values of i give 200 different keys.
    for (int j = 0; j < 32; ++j) k[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
    const std::string f = pairing::fingerprint(k);
    // Four groups of four and three dashes make 19 characters, the dashes falling at indexes 4, 9
    // and 14.
    ASSERT_EQ(f.size(), 19u);
    for (std::size_t p = 0; p < f.size(); ++p) {
      if (p % 5 == 4) {
        EXPECT_EQ(f[p], '-') << f;
      } else {
        EXPECT_NE(std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(f[p]), std::string::npos)
            << f;
      }
    }
  }
}

TEST(PlausiblePublicKey, NeedsExactly32BytesNotAllZero) {
  // Only the last byte is set, so a zero check that stopped early would wrongly refuse this key.
  Octets dernier(32, 0);
  dernier[31] = 1;
  const struct {
    Octets cle;
    bool attendu;
  } cas[] = {
      {Octets(32, 0), false}, {{}, false},         {Octets(33, 1), false},
      {Octets(31, 1), false}, {dernier, true},     {Octets(32, 0xFF), true},
  };
  for (std::size_t i = 0; i < std::size(cas); ++i)
    EXPECT_EQ(pairing::is_plausible_public_key(cas[i].cle), cas[i].attendu) << i;
}

}  // namespace

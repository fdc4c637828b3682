/*
 * Checks a password-based key exchange over X25519 step by step, then as a whole. Channel string,
 * password and session id are packed into one string that fixes a generator; each side multiplies
 * it by its secret scalar, and the exchanged shares lead both to the same 64-byte ISK, from which
 * three 32-byte keys are drawn to seal and open cards. Both shares enter the derivation in one
 * agreed order, whichever side is computing. Refusals are tested for what they leave in the output
 * buffer as well as for their result.
 */
#include "trust/cpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "port/primitives.h"
#include "trust_octets.h"

namespace {

using test::hex;
using test::octetsDe;
using test::Octets;
using test::versHex;

// The X25519 / SHA-512 vectors published with the CFRG CPace draft.
const Octets kPrs = octetsDe("Password");
const Octets kCi = hex("0a41696e69746961746f720a42726573706f6e646572");
const Octets kSid = hex("7e4b4791d6a8ef019b936c79fb7f2c57");
const char kG[] = "4e6098733061c0e8486611a904fe5edb049804d26130a44131a6229e55c5c321";
const Octets kYa = hex("45acf93116ae5d3dae995a7c627df2924321a8e857d9a200807131e38839b0c2");
const Octets kYb = hex("a145e914b347002d298ce2051394f0ed68cf3623dfe5db082c78ffa5a667acdc");
const char kPubA[] = "6f7fd31863b18b0cc9830fc842c60dea80120ccf2fd375498225e45a52065361";
const char kPubB[] = "e1b730a4956c0f853d96c5d125cebeeea46952c07c6f66da65bd9ffd2f71a462";
const char kIsk[] =
    "99a9e0ff35acb94ad8af1cd6b32ac409dc7d00557ccd9a7d19d3b4629e5f1f08"
    "4f9332096162438c7ecc78331b4eda17e1a229a47182eccc9ea58cd9cdcd8e9a";

// Each stage is compared with its published value before the next one uses it, so the first
// failing line tells which stage drifted.
TEST(CpaceVecteurs, GeneratorStringSharesAndIsk) {
  const Octets chaine = cpace::chaine_generateur(kCi.data(), kCi.size(), kPrs.data(), kPrs.size(),
                                                 kSid.data(), kSid.size());
  // Every field is preceded by its length: 08 for the 8-byte prefix, 08 for the password, 6d for
  // 109 zero bytes, 16 for the 22-byte CI and 10 for the 16-byte sid. The zeros end the first
  // 128-byte block: 9 + 9 + 1 + 109 = 128.
  EXPECT_EQ(versHex(chaine),
            "0843506163653235350850617373776f72646d" + std::string(109 * 2, '0') +
                "160a41696e69746961746f720a42726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57");

  std::uint8_t g[32];
  cpace::generateur(g, kCi.data(), kCi.size(), kPrs.data(), kPrs.size(), kSid.data(), kSid.size());
  EXPECT_EQ(versHex(g, 32), kG);

  std::uint8_t ya[32], yb[32];
  cpace::publique(ya, kYa.data(), g);
  cpace::publique(yb, kYb.data(), g);
  EXPECT_EQ(versHex(ya, 32), kPubA);
  EXPECT_EQ(versHex(yb, 32), kPubB);

  const Octets adA = octetsDe("ADa"), adB = octetsDe("ADb");
  std::uint8_t iskA[64], iskB[64];
  // The two calls differ only in the scalar and the peer's share. The pairs (ya, adA) and (yb,
  // adB) keep their places on both sides; swapping them on one side would give it another ISK.
  ASSERT_TRUE(cpace::deriver(iskA, kYa.data(), yb, kSid.data(), kSid.size(), ya, adA.data(),
                             adA.size(), yb, adB.data(), adB.size()));
  ASSERT_TRUE(cpace::deriver(iskB, kYb.data(), ya, kSid.data(), kSid.size(), ya, adA.data(),
                             adA.size(), yb, adB.data(), adB.size()));
  EXPECT_EQ(versHex(iskA, 64), kIsk);
  EXPECT_EQ(versHex(iskB, 64), kIsk);
}

// With a one-byte length the padding is 117 minus the password size, since 9 + 1 + 1 bytes of the
// block are already taken: 6 gives 111, 116 gives 1, and 117 fills the block exactly. Longer
// passwords get no padding and the string simply grows: for 128, 9 + 2 + 128 + 1 + 21 + 17 = 178.
TEST(CpaceChaine, PadFillsTheFirstBlock) {
  struct Cas {
    std::size_t prs;
    std::size_t pad;
    std::size_t longueur;  // with a 20-byte CI and a 16-byte sid
  } cas[] = {
      {6, 111, 166}, {8, 109, 166}, {11, 106, 166}, {16, 101, 166},
      {116, 1, 166}, {117, 0, 166}, {128, 0, 178},  {300, 0, 350},
  };
  const Octets ci = octetsDe("Orvane/pair/cpace/v1");
  const Octets sid(16, 0xA5);
  for (const auto& c : cas) {
    const Octets prs(c.prs, 0x31);
    const Octets s =
        cpace::chaine_generateur(ci.data(), ci.size(), prs.data(), prs.size(), sid.data(), 16);
    ASSERT_EQ(s.size(), c.longueur) << c.prs;
    // Lengths are written in LEB128, seven bits per byte with the low bits first, so 128 is the
    // first size that needs two bytes.
    const std::size_t lebPrs = c.prs < 128 ? 1 : 2;
    if (lebPrs == 1) {
      EXPECT_EQ(s[9], c.prs);
    } else {
      // The high bit says that another byte follows: 300 is written AC 02, because 300 = 2 * 128 +
      // 44 and 0x80 | 44 = 0xAC.
      EXPECT_EQ(s[9], 0x80 | (c.prs & 0x7F));
      EXPECT_EQ(s[10], c.prs >> 7);
    }
    // Index of the padding's own length byte, which is present even when the padding is empty.
    const std::size_t posPad = 9 + lebPrs + c.prs;
    EXPECT_EQ(s[posPad], c.pad) << c.prs;
    for (std::size_t i = 0; i < c.pad; ++i) ASSERT_EQ(s[posPad + 1 + i], 0) << c.prs;
    if (c.pad > 0) {
      EXPECT_EQ(posPad + 1 + c.pad, 128u);
    }
    // The CI's length must come right after the padding; a padding one byte too long or too short
    // would move it.
    EXPECT_EQ(s[posPad + 1 + c.pad], 20);
  }
}

// Bit 255 is dropped, the rest is reduced modulo p = 2^255 - 19, and a result of 2^254 or more is
// replaced by its opposite, so that it fits the 254 bits the map reads. All bits set thus becomes
// 2^255 - 1 = p + 18, which gives 18, or 0x12.
TEST(CpaceReduction, KnownValues) {
  struct Cas {
    const char* entree;
    const char* sortie;
  } cas[] = {
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      // 2^254 gives p - 2^254
      {"0000000000000000000000000000000000000000000000000000000000000040",
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f"},
      // 2^255 + 5 gives 5
      {"0500000000000000000000000000000000000000000000000000000000000080",
       "0500000000000000000000000000000000000000000000000000000000000000"},
      // p - 1 is -1, whose opposite is 1
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      // 2^254 - 1 stays
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f"},
  };
  for (const auto& c : cas) {
    std::uint8_t out[32];
    cpace::reduire_pour_la_carte(out, hex(c.entree).data());
    EXPECT_EQ(versHex(out, 32), c.sortie) << c.entree;
  }
}

// Multiplying a low-order point by an X25519 scalar gives zero whatever the scalar, so the result
// would not depend on the secret. The derivation must return false and leave no usable key behind.
TEST(CpaceDeriver, ZeroSharedPointRefusedWithIskZeroed) {
  const Octets y(32, 0x42);
  const Octets ya(32, 1);
  // 0, 1 and p + 1 (1 again once reduced) are low-order points.
  for (const char* pair : {"0000000000000000000000000000000000000000000000000000000000000000",
                           "0100000000000000000000000000000000000000000000000000000000000000",
                           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    std::uint8_t isk[64];
    // Filled with a non-zero byte so that the zeros checked below can only have been written by
    // deriver.
    std::memset(isk, 0xEE, sizeof isk);
    const Octets p = hex(pair);
    EXPECT_FALSE(cpace::deriver(isk, y.data(), p.data(), nullptr, 0, ya.data(), nullptr, 0,
                                p.data(), nullptr, 0));
    EXPECT_EQ(versHex(isk, 64), std::string(128, '0'));
  }
}

// One side of the exchange: y is its secret scalar and Y the share it sends.
struct Partie {
  std::uint8_t y[32];
  std::uint8_t Y[32];
};

// The scalar is graine repeated 32 times, which makes each run repeatable. The same seed under
// another password still gives another Y, because the generator differs.
Partie partie(const Octets& prs, const Octets& sid, std::uint8_t graine) {
  const Octets ci = octetsDe("Orvane/pair/cpace/v1");
  Partie p;
  std::uint8_t g[32];
  cpace::generateur(g, ci.data(), ci.size(), prs.data(), prs.size(), sid.data(), sid.size());
  std::memset(p.y, graine, 32);
  cpace::publique(p.Y, p.y, g);
  return p;
}

struct Cles {
  std::uint8_t tel[32], pc[32], eng[32];
};

// ya and yb are the transcript and are passed in the same order by both sides; pair is the share
// received from the other one, so it equals one of the two.
Cles clesDe(const Partie& moi, const std::uint8_t pair[32], const std::uint8_t ya[32],
            const std::uint8_t yb[32], const Octets& sid) {
  std::uint8_t isk[64];
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(cpace::deriver(isk, moi.y, pair, sid.data(), sid.size(), ya, nullptr, 0, yb,
                             nullptr, 0));
  Cles c;
  cpace::cles(isk, c.tel, c.pc, c.eng);
  return c;
}

TEST(CpaceEchange, SamePasswordSameKeysOtherPasswordNothingOpens) {
  const Octets sid(16, 7);
  const Partie phone = partie(octetsDe("0A1B2C3D"), sid, 0x11);
  const Partie pc = partie(octetsDe("0A1B2C3D"), sid, 0x22);
  const Cles a = clesDe(phone, pc.Y, phone.Y, pc.Y, sid);
  const Cles b = clesDe(pc, phone.Y, phone.Y, pc.Y, sid);
  EXPECT_EQ(versHex(a.tel, 32), versHex(b.tel, 32));
  EXPECT_EQ(versHex(a.pc, 32), versHex(b.pc, 32));
  EXPECT_EQ(versHex(a.eng, 32), versHex(b.eng, 32));
  // The three keys must differ from one another in use, so that a card sealed for one role does
  // not open under another's key.
  EXPECT_NE(versHex(a.tel, 32), versHex(a.pc, 32));
  EXPECT_NE(versHex(a.pc, 32), versHex(a.eng, 32));

  const Octets carte = {1, 2, 3, 4, 5};
  // The sealed form is the ciphertext, as long as the card, followed by a 16-byte tag.
  Octets scelle(carte.size() + 16);
  // Sealed with one side's key and opened with the other's, which proves the agreement in use and
  // not only by comparing bytes.
  cpace::sceller(scelle.data(), b.pc, carte.data(), carte.size());
  Octets ouvert(carte.size(), 0xAA);
  EXPECT_TRUE(cpace::ouvrir(ouvert.data(), a.pc, scelle.data(), carte.size()));
  EXPECT_EQ(ouvert, carte);

  // The phone with another password derives other keys: the PC's card stays
  // shut, and the output is zeroed.
  const Partie autre = partie(octetsDe("0A1B2C3E"), sid, 0x11);
  const Cles c = clesDe(autre, pc.Y, autre.Y, pc.Y, sid);
  EXPECT_NE(versHex(c.pc, 32), versHex(b.pc, 32));
  EXPECT_FALSE(cpace::ouvrir(ouvert.data(), c.pc, scelle.data(), carte.size()));
  EXPECT_EQ(ouvert, Octets(carte.size(), 0));
}

TEST(CpaceEchange, KeysAreTheHmacOfTheLabelsUnderTheWholeIsk) {
  std::uint8_t isk[64];
  // All 64 bytes are distinct, so using only half of the ISK as the HMAC key would change the
  // results.
  for (int i = 0; i < 64; ++i) isk[i] = static_cast<std::uint8_t>(i);
  std::uint8_t tel[32], pc[32], eng[32];
  cpace::cles(isk, tel, pc, eng);
  // HMAC-SHA-512(key = bytes 00..3f, label), first half, as computed by
  // python3 hmac.new(bytes(range(64)), label, 'sha512').
  EXPECT_EQ(versHex(tel, 32), "732089042b15c6f14501c0ca384c5caa1019fbc9706eb62d86708b7219954984");
  EXPECT_EQ(versHex(pc, 32), "2cf6502c3b020fa93142d3a593b3d820d1c58ccd85f0dbdc510436c8850b804b");
  EXPECT_EQ(versHex(eng, 32), "b6039b4a37a422f34a0dffa63b82ae0a50bc20b18c8d3a6b52c3d749b47d2efb");
}

// An empty card is sealed as its tag alone, and null pointers are accepted where the length is
// zero.
TEST(CpaceSceau, EmptyCardAndAlteredTag) {
  const Octets cle(32, 9);
  std::uint8_t tag[16];
  cpace::sceller(tag, cle.data(), nullptr, 0);
  EXPECT_TRUE(cpace::ouvrir(nullptr, cle.data(), tag, 0));

  const Octets carte = octetsDe("une carte");
  Octets scelle(carte.size() + 16);
  cpace::sceller(scelle.data(), cle.data(), carte.data(), carte.size());
  // For this 9-byte card the positions are 0, 9 and 24: the first ciphertext byte, then the first
  // and last bytes of the tag. A tag compared only in part would let one of them through.
  for (std::size_t pos : {std::size_t{0}, carte.size(), scelle.size() - 1}) {
    Octets altere = scelle;
    altere[pos] ^= 1;
    Octets out(carte.size(), 0x55);
    EXPECT_FALSE(cpace::ouvrir(out.data(), cle.data(), altere.data(), carte.size())) << pos;
    EXPECT_EQ(out, Octets(carte.size(), 0)) << pos;
  }
}

// Each field is a two-byte big-endian length followed by its bytes. The PC's card holds the
// 32-byte key and three strings: 34 + 3 + 2 + 4 = 43 bytes here, an empty string still costing its
// two length bytes.
TEST(CpaceCartes, LayoutAndLengthLimit) {
  Octets cle(32);
  for (int i = 0; i < 32; ++i) cle[i] = static_cast<std::uint8_t>(0xC0 + i);
  const Octets pc = cpace::carte_du_pc(cle.data(), "a", "", "bc");
  Octets attendu(2 + 32);
  attendu[1] = 0x20;
  std::copy(cle.begin(), cle.end(), attendu.begin() + 2);
  for (int b : {0x00, 0x01, int{'a'}, 0x00, 0x00, 0x00, 0x02, int{'b'}, int{'c'}})
    attendu.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(pc, attendu);
  EXPECT_EQ(pc.size(), 43u);

  const Octets tel = cpace::carte_du_telephone(cle.data(), std::string(300, 'x'));
  ASSERT_EQ(tel.size(), 2u + 32 + 2 + 300);
  // 300 is 0x012C, so a swapped byte order would show here.
  EXPECT_EQ(tel[34], 0x01);
  EXPECT_EQ(tel[35], 0x2C);

  // 65535 is the largest length two bytes can hold; one more must throw instead of wrapping to 0.
  const std::string max(65535, 'n'), trop(65536, 'n');
  EXPECT_EQ(cpace::carte_du_pc(cle.data(), max, "", "").size(), 34u + 2 + 65535 + 4);
  // Only one field is too long in each pass, so a limit missing on a single field is caught.
  for (int champ = 0; champ < 3; ++champ) {
    try {
      cpace::carte_du_pc(cle.data(), champ == 0 ? trop : "", champ == 1 ? trop : "",
                         champ == 2 ? trop : "");
      ADD_FAILURE() << "no length error for field " << champ;
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "cpace : champ de carte au-dela de 65 535 octets");
    }
  }
  EXPECT_THROW(cpace::carte_du_telephone(cle.data(), trop), std::length_error);
}

}  // namespace

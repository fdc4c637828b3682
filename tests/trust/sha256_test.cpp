// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 of crypto:: against the published
// vectors and mbedTLS, on the processor's compression and the portable one.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <string>
#include <vector>

#include "outils_trust.h"
#include "port/primitives.h"
#include "trust/hkdf.h"

namespace {

using crypto::detail::FormeSha256;
using trust_test::hex;
using trust_test::Octets;
using trust_test::versHex;

constexpr FormeSha256 kFormes[] = {FormeSha256::Choisie, FormeSha256::Portable};

std::string nomForme(FormeSha256 f) { return f == FormeSha256::Portable ? "portable" : "choisie"; }

// The digest of `m` fed in pieces of `morceau` bytes (0: in one piece), which
// walks the partial-block buffer through every filling.
Octets condense(const Octets& m, FormeSha256 forme, std::size_t morceau = 0) {
  // Pieces that do not line up with 64-byte blocks leave a remainder for the next call. With 63,
  // the second piece gives one byte to finish the first block and leaves 62 waiting. An empty
  // message with a non-zero piece size never reaches ajouter, so terminer must also work on a
  // fresh object.
  crypto::Sha256 h(forme);
  if (morceau == 0) {
    h.ajouter(m.data(), m.size());
  } else {
    for (std::size_t i = 0; i < m.size(); i += morceau)
      h.ajouter(m.data() + i, std::min(morceau, m.size() - i));
  }
  Octets out(32);
  h.terminer(out.data());
  return out;
}

Octets hmac(const Octets& cle, const Octets& m, FormeSha256 forme) {
  crypto::HmacSha256 h(cle.data(), cle.size(), forme);
  h.ajouter(m.data(), m.size());
  Octets out(32);
  h.terminer(out.data());
  return out;
}

TEST(Sha256, VecteursNist) {
  // Counting the vectors makes the test fail if the files yield too few records, where an empty
  // loop would pass unnoticed.
  std::size_t vus = 0;
  for (const char* fichier : {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}) {
    for (const auto& c : trust_test::enregistrements(trust_test::vecteurs(fichier))) {
      if (!c.count("Msg") || !c.count("MD")) continue;
      // Len is in bits; the empty message is spelt "00".
      Octets m = hex(c.at("Msg"));
      m.resize(std::stoul(c.at("Len")) / 8);
      for (FormeSha256 f : kFormes) {
        // One piece, single bytes, one byte short of a block and one byte past it.
        for (std::size_t morceau : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{65}})
          EXPECT_EQ(versHex(condense(m, f, morceau)), c.at("MD"))
              << fichier << " Len=" << c.at("Len") << " " << nomForme(f) << " morceau=" << morceau;
      }
      ++vus;
    }
  }
  EXPECT_EQ(vus, 129u) << "NIST ShortMsg and LongMsg from python3-cryptography-vectors";
}

TEST(Sha256, HmacVecteursRfc4231) {
  std::size_t vus = 0;
  for (const auto& c : trust_test::enregistrements(trust_test::vecteurs("HMAC/rfc-4231-sha256.txt"))) {
    if (!c.count("Key") || !c.count("MD")) continue;
    // Among them keys of 4, 20, 25 and 131 bytes (one longer than a block).
    for (FormeSha256 f : kFormes)
      EXPECT_EQ(versHex(hmac(hex(c.at("Key")), hex(c.at("Msg")), f)), c.at("MD"))
          << "Key=" << c.at("Key").substr(0, 16) << " " << nomForme(f);
    ++vus;
  }
  EXPECT_EQ(vus, 6u);
}

// Every length across the block and padding edges (55/56, 63/64/65, 119/120
// ...), both compressions against mbedTLS.
TEST(Sha256, ChaqueLongueurJusqua300CommeMbedtls) {
  const Octets data = trust_test::aleatoire(300);
  // HMAC zero-pads a key of up to 64 bytes and hashes a longer one first, so 63, 64 and 65
  // straddle that switch. Length 0 may also pass a null pointer, as an empty vector's data() can
  // be null.
  const std::size_t clesLen[] = {0, 1, 32, 63, 64, 65, 200};
  std::vector<Octets> cles;
  for (std::size_t l : clesLen) cles.push_back(trust_test::aleatoire(l));
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 fills a block exactly, while 56
  // spills into a second one.
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const Octets m(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    Octets attendu(32);
    // The last argument, 0, selects SHA-256; 1 would give SHA-224.
    ASSERT_EQ(mbedtls_sha256(m.data(), n, attendu.data(), 0), 0);
    for (FormeSha256 f : kFormes) {
      ASSERT_EQ(condense(m, f), attendu) << n << " " << nomForme(f);
      // Seven does not divide 64, so pieces cross block edges: after nine of them 63 bytes are
      // held, and the tenth completes the block and carries six over.
      ASSERT_EQ(condense(m, f, 7), attendu) << n << " " << nomForme(f) << " par 7";
      for (const Octets& cle : cles) {
        Octets mac(32);
        ASSERT_EQ(mbedtls_md_hmac(info, cle.data(), cle.size(), m.data(), n, mac.data()), 0);
        ASSERT_EQ(hmac(cle, m, f), mac) << n << " cle de " << cle.size() << " " << nomForme(f);
      }
    }
  }
}

TEST(Sha256, HmacCopieRepartDuMemePoint) {
  const Octets cle = trust_test::aleatoire(32), a = trust_test::aleatoire(70),
               b = trust_test::aleatoire(5);
  const crypto::HmacSha256 cleePosee(cle.data(), cle.size());
  // Using a again after b shows that work on one copy does not leak into the keyed original. Its
  // 70 bytes go past one block, while b's five stay within one.
  for (const Octets* m : {&a, &b, &a}) {
    // The copy carries the key already absorbed, so each message starts from there without loading
    // the key again.
    crypto::HmacSha256 h = cleePosee;
    h.ajouter(m->data(), m->size());
    Octets out(32);
    h.terminer(out.data());
    EXPECT_EQ(out, hmac(cle, *m, FormeSha256::Portable));
  }
}

// The full output lengths of RFC 5869 (42 and 82 bytes: the expansion's
// later blocks), and the refusal past 255 blocks.
TEST(Sha256, HkdfVecteursRfc5869EtLongueurRefusee) {
  std::size_t vus = 0;
  for (const auto& c : trust_test::vecteursHkdf()) {
    const Octets ikm = hex(c.at("IKM")), sel = hex(c.at("salt")), info = hex(c.at("info"));
    // The output length is part of the request: the buffer's size, taken from L, tells the
    // function how many bytes to expand.
    Octets okm(std::stoul(c.at("L")));
    ASSERT_TRUE(crypto::hkdf_sha256(okm.data(), okm.size(), sel.data(), sel.size(), ikm.data(),
                                    ikm.size(), info.data(), info.size()));
    EXPECT_EQ(versHex(okm), c.at("OKM")) << "case " << c.at("COUNT");
    ++vus;
  }
  EXPECT_EQ(vus, 3u);

  // HKDF numbers its 32-byte blocks with a single byte starting at 1, so 255 * 32 = 8160 bytes is
  // the limit and 8161 must be refused. The 0xAA fill lets the last check tell a cleared buffer
  // from an untouched one.
  Octets max(255 * 32), trop(255 * 32 + 1, 0xAA);
  const Octets ikm = trust_test::aleatoire(32);
  // Null salt and info are accepted when their lengths are 0.
  EXPECT_TRUE(crypto::hkdf_sha256(max.data(), max.size(), nullptr, 0, ikm.data(), ikm.size(),
                                  nullptr, 0));
  EXPECT_FALSE(crypto::hkdf_sha256(trop.data(), trop.size(), nullptr, 0, ikm.data(), ikm.size(),
                                   nullptr, 0));
  EXPECT_EQ(trop, Octets(trop.size(), 0));
}

}  // namespace

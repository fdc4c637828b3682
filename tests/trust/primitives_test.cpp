/*
 * Runs the crypto wrappers against published vectors and then against their own contract at the
 * edges. Known answers fix the values; the other tests cover refusals, buffers shared between
 * input and output, empty input and writes past the end. Output buffers are often filled with a
 * marker such as 0xAA beforehand, so that a wiped result can be told from one never written.
 * Vectors are read as records of named hex fields and decoded just before use.
 */
#include "port/primitives.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "outils_trust.h"

namespace {

using trust_test::hex;
using trust_test::Octets;
using trust_test::versHex;

// The exact message the exception must carry; changing the wording in the wrapper breaks the
// low-order test.
constexpr char kSecretNul[] = "secret partage nul : cle publique du pair invalide";

// Returns the result by value for tests that do not care about the output buffer; it throws
// whenever crypto::x25519 does.
Octets x25519(const Octets& secret, const Octets& pair) {
  Octets out(32);
  crypto::x25519(out.data(), secret.data(), pair.data());
  return out;
}

TEST(X25519, AgreesWithRfc7748Section52) {
  const auto cas = trust_test::enregistrements(trust_test::vecteurs("asymmetric/X25519/rfc7748.txt"));
  ASSERT_EQ(cas.size(), 3u);
  for (const auto& c : cas) {
    SCOPED_TRACE(c.at("COUNT"));
    EXPECT_EQ(versHex(x25519(hex(c.at("INPUT_SCALAR")), hex(c.at("INPUT_U")))), c.at("OUTPUT_U"));
  }
}

// k and u start at 9; each round k, u = X25519(k, u), k.
TEST(X25519, IteratedRfc7748Loop) {
  Octets k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // The result needs its own variable: u must receive the old k before k is replaced.
    Octets r = x25519(k, u);
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(versHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(versHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, DiffieHellmanOfRfc7748Section61) {
  const Octets alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Octets bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Octets pa(32), pb(32);
  crypto::x25519_public(pa.data(), alice.data());
  crypto::x25519_public(pb.data(), bob.data());
  EXPECT_EQ(versHex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(versHex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* partage = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must reach the same
  // published value.
  EXPECT_EQ(versHex(x25519(alice, pb)), partage);
  EXPECT_EQ(versHex(x25519(bob, pa)), partage);
}

TEST(X25519, FreshSecretsAgreeBothWays) {
  for (int i = 0; i < 16; ++i) {
    Octets s1(32), s2(32), p1(32), p2(32);
    crypto::x25519_generate_secret(s1.data());
    crypto::x25519_generate_secret(s2.data());
    // Two equal secrets would make the agreement below hold trivially, and would point to a broken
    // generator.
    ASSERT_NE(s1, s2);
    crypto::x25519_public(p1.data(), s1.data());
    crypto::x25519_public(p2.data(), s2.data());
    EXPECT_EQ(x25519(s1, p2), x25519(s2, p1));
  }
}

TEST(X25519, PublicKeyIsTheProductWithTheBasePoint) {
  Octets s(32), p(32), base(32, 0);
  // The base point of X25519 has u = 9, stored little-endian, so only the first byte is set.
  base[0] = 9;
  crypto::x25519_generate_secret(s.data());
  crypto::x25519_public(p.data(), s.data());
  EXPECT_EQ(p, x25519(s, base));
}

// The top bit of u is ignored, as RFC 7748 requires.
TEST(X25519, IgnoresTheTopBitOfThePeerKey) {
  const Octets s = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Octets u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const Octets attendu = x25519(s, u);
  // Byte 31 is the last of the little-endian value, so 0x80 there is bit 255.
  u[31] |= 0x80;
  EXPECT_EQ(x25519(s, u), attendu);
}

// libsodium refuses some low-order points without writing, others give zero.
TEST(X25519, LowOrderPeerKeysThrowWithOutputZeroed) {
  Octets s(32);
  crypto::x25519_generate_secret(s.data());
  for (const char* p : trust_test::kPetitOrdre) {
    SCOPED_TRACE(p);
    const Octets pair = hex(p);
    // Filled with 0xAA so that the zero check after the throw proves the wrapper cleared the
    // buffer, even where the library wrote nothing.
    Octets out(32, 0xAA);
    try {
      crypto::x25519(out.data(), s.data(), pair.data());
      // Reached only when the call returns normally, which would let a caller go on with an
      // all-zero secret. An exception of a type not derived from runtime_error leaves the handler
      // and fails the test too.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kSecretNul);
    }
    EXPECT_EQ(out, Octets(32, 0));
  }
}

TEST(X25519, OutputMayBeThePeerKeyBuffer) {
  Octets s1(32), s2(32), p2(32);
  crypto::x25519_generate_secret(s1.data());
  crypto::x25519_generate_secret(s2.data());
  crypto::x25519_public(p2.data(), s2.data());
  const Octets attendu = x25519(s1, p2);
  // The expected value is computed first, since this call overwrites the peer key it reads.
  crypto::x25519(p2.data(), s1.data(), p2.data());
  EXPECT_EQ(p2, attendu);
}

struct CasAead {
  Octets cle, nonce, ad, clair, chiffre, tag;
};

// Field names are looked up with at(), so a record lacking one throws instead of giving an empty
// value.
std::vector<CasAead> casBoringssl() {
  std::vector<CasAead> out;
  for (const auto& r : trust_test::enregistrements(
           trust_test::vecteurs("ciphers/ChaCha20Poly1305/boringssl.txt")))
    out.push_back({hex(r.at("KEY")), hex(r.at("NONCE")), hex(r.at("AD")), hex(r.at("IN")),
                   hex(r.at("CT")), hex(r.at("TAG"))});
  return out;
}

TEST(Aead, EncryptsAndDecryptsKnownAnswers) {
  const auto cas = casBoringssl();
  ASSERT_FALSE(cas.empty());
  // The first case is the worked example of RFC 8439.
  EXPECT_EQ(versHex(cas[0].tag), "1ae10b594f09e26a7e902ecbd0600691");
  for (std::size_t i = 0; i < cas.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cas[i];
    ASSERT_EQ(c.nonce.size(), 12u);
    // One spare byte holds 0x5A, so an overrun of a single byte shows. It also keeps data()
    // pointing at real storage when the plaintext is empty.
    Octets chiffre(c.clair.size() + 1, 0x5A), tag(16);
    crypto::aead_encrypt(chiffre.data(), tag.data(), c.cle.data(), c.nonce.data(), c.ad.data(),
                         c.ad.size(), c.clair.data(), c.clair.size());
    // Only the ciphertext part is compared; the spare byte is checked separately.
    EXPECT_EQ(versHex(chiffre.data(), c.clair.size()), versHex(c.chiffre));
    EXPECT_EQ(chiffre.back(), 0x5A) << "wrote past the ciphertext";
    EXPECT_EQ(tag, c.tag);

    Octets clair(c.chiffre.size() + 1, 0x5A);
    EXPECT_TRUE(crypto::aead_decrypt(clair.data(), c.cle.data(), c.nonce.data(), c.tag.data(),
                                     c.ad.data(), c.ad.size(), c.chiffre.data(), c.chiffre.size()));
    EXPECT_EQ(versHex(clair.data(), c.chiffre.size()), versHex(c.clair));
    EXPECT_EQ(clair.back(), 0x5A);
  }
}

// Here records of both kinds sit in one file, and the presence of a Result field marks those that
// must fail. Each record is decrypted the same way and the branch only decides what to expect.
TEST(Aead, RefusesOpensslCasesMarkedAsFailing) {
  int refuses = 0;
  for (const auto& r : trust_test::enregistrements(
           trust_test::vecteurs("ciphers/ChaCha20Poly1305/openssl.txt"))) {
    SCOPED_TRACE(r.at("COUNT"));
    const Octets cle = hex(r.at("Key")), nonce = hex(r.at("IV")), ad = hex(r.at("AAD")),
                 tag = hex(r.at("Tag")), chiffre = hex(r.at("Ciphertext")),
                 clair = hex(r.at("Plaintext"));
    Octets sortie(chiffre.size(), 0xAA);
    const bool ok = crypto::aead_decrypt(sortie.data(), cle.data(), nonce.data(), tag.data(),
                                         ad.data(), ad.size(), chiffre.data(), chiffre.size());
    if (r.count("Result")) {
      ++refuses;
      EXPECT_FALSE(ok);
      // A refusal must leave zeros, not the 0xAA marker and not unverified plaintext.
      EXPECT_EQ(sortie, Octets(chiffre.size(), 0));
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(sortie, clair);
    }
  }
  // Without this count the test would still pass if the file held no failing record, or if the
  // field were renamed.
  EXPECT_GT(refuses, 0);
}


// One flipped bit anywhere the tag covers: refused, output all zero.
TEST(Aead, AnyChangedBitIsRefusedAndTheOutputWiped) {
  const auto c = casBoringssl()[0];
  struct Cible {
    const char* nom;
    // A pointer to member lets one loop damage different fields of a fresh copy of the case.
    Octets CasAead::*champ;
  };
  for (const Cible cible : {Cible{"ad", &CasAead::ad}, Cible{"chiffre", &CasAead::chiffre},
                            Cible{"tag", &CasAead::tag}}) {
    const std::size_t bits = (c.*cible.champ).size() * 8;
    // First, middle and last bits. For the 16-byte tag these are 0, 67 and 127; bit 67 is byte 8
    // with mask 0x08.
    for (std::size_t bit : {std::size_t{0}, bits / 2 + 3, bits - 1}) {
      SCOPED_TRACE(std::string(cible.nom) + " bit " + std::to_string(bit));
      CasAead a = c;
      (a.*cible.champ)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      Octets sortie(a.chiffre.size(), 0xAA);
      EXPECT_FALSE(crypto::aead_decrypt(sortie.data(), a.cle.data(), a.nonce.data(), a.tag.data(),
                                        a.ad.data(), a.ad.size(), a.chiffre.data(),
                                        a.chiffre.size()));
      EXPECT_EQ(sortie, Octets(a.chiffre.size(), 0));
    }
  }
}

TEST(Aead, WrongKeyOrNonceIsRefused) {
  const auto c = casBoringssl()[0];
  for (int quoi = 0; quoi < 2; ++quoi) {
    // Copied afresh on each pass, so the key is intact again when the nonce is changed.
    CasAead a = c;
    (quoi == 0 ? a.cle : a.nonce)[0] ^= 1;
    Octets sortie(a.chiffre.size(), 0xAA);
    EXPECT_FALSE(crypto::aead_decrypt(sortie.data(), a.cle.data(), a.nonce.data(), a.tag.data(),
                                      a.ad.data(), a.ad.size(), a.chiffre.data(), a.chiffre.size()));
    EXPECT_EQ(sortie, Octets(a.chiffre.size(), 0));
  }
}

TEST(Aead, InPlaceRoundTripAndInPlaceRefusalWipesTheCiphertext) {
  Octets cle(32), nonce(12), ad = {1, 2, 3};
  crypto::aleatoire(cle.data(), cle.size());
  crypto::aleatoire(nonce.data(), nonce.size());
  // The sizes surround the 64-byte ChaCha20 block, where an in-place implementation could
  // overwrite input it has yet to read.
  for (std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                        std::size_t{1500}}) {
    SCOPED_TRACE(n);
    Octets clair(n);
    crypto::aleatoire(clair.data(), n);
    // buf starts as the plaintext and serves as both source and destination; clair stays untouched
    // for the comparisons.
    Octets buf = clair, tag(16);
    crypto::aead_encrypt(buf.data(), tag.data(), cle.data(), nonce.data(), ad.data(), ad.size(),
                         buf.data(), n);
    // In place gives what apart gives (a short ciphertext may equal its
    // plaintext by chance: 1 in 256 for one byte, so only long ones must
    // differ).
    Octets apart(n), tagApart(16);
    crypto::aead_encrypt(apart.data(), tagApart.data(), cle.data(), nonce.data(), ad.data(),
                         ad.size(), clair.data(), n);
    EXPECT_EQ(buf, apart);
    EXPECT_EQ(tag, tagApart);
    if (n >= 16) {
      EXPECT_NE(buf, clair);
    }
    // The ciphertext is saved now because the next call turns buf back into plaintext, and the
    // refusal below needs it.
    Octets copie = buf;
    ASSERT_TRUE(crypto::aead_decrypt(buf.data(), cle.data(), nonce.data(), tag.data(), ad.data(),
                                     ad.size(), buf.data(), n));
    EXPECT_EQ(buf, clair);

    // Done after the successful decryption. In place, a refusal destroys the caller's only
    // ciphertext, so no retry from the same buffer is possible.
    tag[15] ^= 0x80;
    EXPECT_FALSE(crypto::aead_decrypt(copie.data(), cle.data(), nonce.data(), tag.data(),
                                      ad.data(), ad.size(), copie.data(), n));
    EXPECT_EQ(copie, Octets(n, 0));
  }
}

TEST(Aead, EmptyPlaintextGivesATagThatVerifies) {
  Octets cle(32, 7), nonce(12, 3), tag(16, 0);
  const std::uint8_t ad[] = {'h', 'i'};
  // With length 0 the text pointers may be null, both here and when decrypting; the tag then
  // covers the associated data alone.
  crypto::aead_encrypt(nullptr, tag.data(), cle.data(), nonce.data(), ad, sizeof ad, nullptr, 0);
  EXPECT_NE(tag, Octets(16, 0));
  EXPECT_TRUE(crypto::aead_decrypt(nullptr, cle.data(), nonce.data(), tag.data(), ad, sizeof ad,
                                   nullptr, 0));
  // An empty message has no output to inspect, so the return value is the only sign of a refusal.
  Octets faux = tag;
  faux[0] ^= 1;
  EXPECT_FALSE(crypto::aead_decrypt(nullptr, cle.data(), nonce.data(), faux.data(), ad, sizeof ad,
                                    nullptr, 0));
}

// The library's one-shot HMAC assumes a 32-byte key; RFC 4231 has keys of 4,
// 20, 25 and 131 bytes.
TEST(HmacSha512, AgreesWithRfc4231ForEveryKeyLength) {
  const auto cas = trust_test::enregistrements(trust_test::vecteurs("HMAC/rfc-4231-sha512.txt"));
  ASSERT_GE(cas.size(), 5u);
  for (const auto& c : cas) {
    const Octets cle = hex(c.at("Key")), msg = hex(c.at("Msg"));
    // A failure is reported with the key length, which is what sets these cases apart.
    SCOPED_TRACE(cle.size());
    std::uint8_t out[64];
    crypto::hmac_sha512(out, cle.data(), cle.size(), msg.data(), msg.size());
    EXPECT_EQ(versHex(out, 64), c.at("MD"));
    // The same, fed in two calls.
    crypto::HmacSha512 h(cle.data(), cle.size());
    h.ajouter(msg.data(), msg.size() / 2);
    // The second part is the total minus the first, so odd lengths lose nothing: 7 bytes go in as
    // 3 and 4.
    h.ajouter(msg.data() + msg.size() / 2, msg.size() - msg.size() / 2);
    h.terminer(out);
    EXPECT_EQ(versHex(out, 64), c.at("MD"));
  }
}

TEST(Sha512, KnownAnswer) {
  std::uint8_t out[64];
  crypto::sha512(out, reinterpret_cast<const std::uint8_t*>("abc"), 3);
  EXPECT_EQ(versHex(out, 64),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Egaux, ComparesWholeBuffers) {
  const std::uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
  EXPECT_TRUE(crypto::egaux(a, a, 4));
  EXPECT_FALSE(crypto::egaux(a, b, 4));
  // The arrays differ only in their fourth byte, so comparing three must succeed; comparing none
  // counts as equal.
  EXPECT_TRUE(crypto::egaux(a, b, 3));
  EXPECT_TRUE(crypto::egaux(a, b, 0));
}

TEST(Aleatoire, FillsLargeAndSmallBuffers) {
  Octets a(4096, 0), b(4096, 0);
  crypto::aleatoire(a.data(), a.size());
  crypto::aleatoire(b.data(), b.size());
  // Two draws of 4096 random bytes do not match in practice; equality would mean constant or
  // repeated output.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Octets(4096, 0));
  // A null pointer with length 0 must be accepted without an exception.
  crypto::aleatoire(nullptr, 0);
}

TEST(Wipe, ZeroesTheBuffer) {
  // 33 bytes rather than 32, so a wipe working only in whole words would leave the last one at
  // 0xFF.
  Octets a(33, 0xFF);
  crypto::wipe(a.data(), a.size());
  EXPECT_EQ(a, Octets(33, 0));
  crypto::wipe(nullptr, 0);
}

}  // namespace

/*
 * Checks the trust code from the bottom up: HMAC-SHA-256 first, then the two keys derived from an
 * X25519 secret, then the proof, the memory of seen nonces, and at last the verdict on a whole
 * request. Expected values for the lower layers are fixed hex strings. For the verdicts, the
 * fixture plays the sponsor: it fills a Demande, proves it with its own key derivation, and passes
 * it to juger with a fixed time and a nonce memory that lasts for the whole test. That shared
 * memory is why calls within one test depend on their order, as when the same request is judged
 * twice.
 */
#include "trust/succession.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "trust/cle_taches.h"
#include "port/primitives.h"
#include "trust_octets.h"

namespace {

using crypto::Empan;
using test::hex;
using test::octetsDe;
using test::Octets;
using test::versHex;

std::string h32(const std::array<std::uint8_t, 32>& a) { return versHex(a.data(), a.size()); }

// RFC 4231 (the values agree with Python's hmac module).
TEST(HmacSha256, Rfc4231) {
  // The key lengths sit on both sides of SHA-256's 64-byte block: 20 and 4 bytes are padded, while
  // 131 bytes must be hashed down to 32 first. The last case also has a message longer than a
  // block.
  struct Cas {
    Octets cle, message;
    const char* mac;
  } cas[] = {
      {Octets(20, 0x0b), octetsDe("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {octetsDe("Jefe"), octetsDe("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Octets(131, 0xaa), octetsDe("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Octets(131, 0xaa),
       octetsDe("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(h32(crypto::hmac_sha256(c.cle, {Empan(c.message)})), c.mac);
    // The same message split in three spans, one of them empty.
    const Empan m(c.message);
    // The MAC must depend on the joined bytes and not on where the spans are cut. Cutting at 3
    // needs a message of at least 3 bytes; the shortest here, "Hi There", has 8.
    EXPECT_EQ(h32(crypto::hmac_sha256(c.cle, {m.first(3), Empan(), m.subspan(3)})), c.mac);
  }
}

// RFC 5869 case 1 built from the HMAC: the first 32 bytes of its OKM.
TEST(HmacSha256, Rfc5869ExtractThenExpand) {
  const Octets ikm(22, 0x0b), sel = hex("000102030405060708090a0b0c"), info = hex("f0f1f2f3f4f5f6f7f8f9");
  const auto prk = crypto::hmac_sha256(sel, {Empan(ikm)});
  EXPECT_EQ(h32(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // The expand step ends each block with its counter, starting at 1. The first block has no
  // previous block to chain, so info followed by 01 is its whole input.
  static const std::uint8_t un[1] = {1};
  EXPECT_EQ(h32(crypto::hmac_sha256(prk, {Empan(info), Empan(un)})),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

// Expected values from python3-cryptography's HKDF and hmac modules.
TEST(CleTaches, DerivationsAreHkdfWithTheirLabels) {
  // The three inputs hold ranges that do not overlap (0x20 to 0x3f, 0x40 to 0x5f, 0x60 to 0x7f),
  // so mixing up two arguments inside the derivation would change the result.
  Octets partage(32), app(32), pc(32);
  for (int i = 0; i < 32; ++i) {
    partage[i] = static_cast<std::uint8_t>(0x20 + i);
    app[i] = static_cast<std::uint8_t>(0x40 + i);
    pc[i] = static_cast<std::uint8_t>(0x60 + i);
  }
  EXPECT_EQ(h32(crypto::deriver_cle_taches(crypto::hmac_sha256, partage.data(), app.data(), pc.data())),
            "2b561bfc7cb299dcf183149833395dc27ec58fdb41a98d3f311ebdacbbebe2cc");
  EXPECT_EQ(h32(crypto::deriver_cle_succession(crypto::hmac_sha256, partage.data(), app.data(),
                                               pc.data())),
            "e35fe43c0e204a87b615247fb571b304c1dfe31493f5bdc48174beb813bd9f66");
}

TEST(CleTaches, TheAppDerivesTheSameKeyFromItsSide) {
  const Octets secretPc(32, 0x01), secretApp(32, 0x07);
  std::uint8_t pubPc[32], pubApp[32], cotePc[32], coteApp[32];
  crypto::x25519_public(pubPc, secretPc.data());
  crypto::x25519_public(pubApp, secretApp.data());
  crypto::x25519(cotePc, secretPc.data(), pubApp);
  crypto::x25519(coteApp, secretApp.data(), pubPc);
  // Each side reaches the shared secret from its own private key, but both pass the app's public
  // key before the PC's. Ordering them as "mine, then theirs" would give the two sides different
  // keys.
  EXPECT_EQ(h32(crypto::deriver_cle_taches(crypto::hmac_sha256, cotePc, pubApp, pubPc)),
            h32(crypto::deriver_cle_taches(crypto::hmac_sha256, coteApp, pubApp, pubPc)));
  // The two labels give two keys.
  EXPECT_NE(h32(crypto::deriver_cle_taches(crypto::hmac_sha256, cotePc, pubApp, pubPc)),
            h32(crypto::deriver_cle_succession(crypto::hmac_sha256, cotePc, pubApp, pubPc)));
}

TEST(CleTaches, ProofKnownAnswerAndFieldLimit) {
  Octets cle(32);
  for (int i = 0; i < 32; ++i) cle[i] = static_cast<std::uint8_t>(i);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(versHex(crypto::preuve_succession(crypto::hmac_sha256, cle, ab, "Pixel \xC3\xA9",
                                              "1766311200000", "0123456789abcdef0123456789abcdef")),
            "9fc56f48e15c320f8d2bc5581694cf0bba39fb63619aa9b8850c7e67248c11ac");
  // 65535 is the largest length that fits a two-byte prefix. At 65536 the prefix would wrap to 0,
  // so the function must return an empty proof instead of one made over a false length.
  const std::string max(65535, 'x'), trop(65536, 'x');
  EXPECT_EQ(crypto::preuve_succession(crypto::hmac_sha256, cle, ab, max, "1", "a").size(), 32u);
  // Makes one field too long per round and keeps the other three short, so an empty result points
  // to the limit on that field. The field number is printed on failure.
  for (int champ = 0; champ < 4; ++champ)
    EXPECT_TRUE(crypto::preuve_succession(crypto::hmac_sha256, cle, champ == 0 ? trop : ab,
                                          champ == 1 ? trop : "l", champ == 2 ? trop : "1",
                                          champ == 3 ? trop : "a")
                    .empty())
        << champ;
}

TEST(AleasVus, ForgetsAfterTheWindowAndRefusesWhenFull) {
  succession::AleasVus vus;
  EXPECT_TRUE(vus.retenir("a", 1000));
  EXPECT_FALSE(vus.retenir("a", 1000));
  EXPECT_TRUE(vus.retenir("b", 1000));
  EXPECT_FALSE(vus.retenir("a", 601000));  // exactly 600,000 ms: still remembered
  // The refused call at 601000 must not have renewed "a": its age still counts from 1000, and
  // 600,001 ms is past the window. "b" has the same age and goes too, which leaves the new "a"
  // alone in the memory.
  EXPECT_TRUE(vus.retenir("a", 601001));   // one more: forgotten
  EXPECT_EQ(vus.taille(), 1u);

  succession::AleasVus plein;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(plein.retenir("n" + std::to_string(i), i));
  // At time 2000 the oldest entry is 2000 ms old, so nothing can be dropped and the 1025th nonce
  // is refused, though it was never seen. Dropping a live entry to make room would let that nonce
  // be replayed.
  EXPECT_FALSE(plein.retenir("neuf", 2000));
  EXPECT_EQ(plein.taille(), 1024u);
  // Once the oldest are forgotten there is room again.
  EXPECT_TRUE(plein.retenir("neuf", 600002));
  EXPECT_EQ(plein.taille(), 1023u);  // times 0 and 1 forgotten, one added
}

// A PC, a paired sponsor and a new phone, with the sponsor's side of the
// proof written here from the protocol, not through the functions tested.
class Succession : public ::testing::Test {
 protected:
  // The present, in milliseconds, handed to juger in place of a real clock, so that the limits of
  // the time window can be tested to the millisecond.
  static constexpr std::int64_t kMaintenant = 1766311200000;

  // Fixed secrets make each run identical. The new phone's secret is not kept because it proves
  // nothing here: the request is proved with the sponsor's secret and merely names the new phone's
  // public key.
  Succession() {
    secretPc_ = Octets(32, 0x01);
    secretParrain_ = Octets(32, 0x02);
    pubPc_ = pub(secretPc_);
    pubParrain_ = pub(secretParrain_);
    pubNouveau_ = pub(Octets(32, 0x03));
  }

  static Octets pub(const Octets& s) {
    Octets p(32);
    crypto::x25519_public(p.data(), s.data());
    return p;
  }

  // Appends the length as two bytes, high byte first, then the text. "succession" gives 00 0a and
  // a 257-byte label gives 01 01. A length above 65535 would lose its high bits, but the longest
  // field in these tests is 257 bytes.
  static void lp(Octets& m, const std::string& s) {
    m.push_back(static_cast<std::uint8_t>(s.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(s.size()));
    m.insert(m.end(), s.begin(), s.end());
  }

  // Ways to build a wrong proof, one departure at a time: another label in the key derivation, the
  // key and label fields swapped, or the fields joined without their lengths.
  enum class Faute { aucune, label, ordre, sansLongueurs };

  // Extracts with the label as HMAC key over the shared secret, expands over the sponsor's key,
  // the PC's key and 01, then signs the fields. d.par is not read: the sponsor enters through the
  // derived key, so changing par calls for no new proof.
  std::string preuve(const succession::Demande& d, Faute f = Faute::aucune) const {
    std::uint8_t partage[32];
    crypto::x25519(partage, secretParrain_.data(), pubPc_.data());
    const std::string label = f == Faute::label ? "Fjeb/drummok/a3x" : "Wyth/plonkerat/zq5ux";
    const auto prk = crypto::hmac_sha256(octetsDe(label), {Empan(partage, 32)});
    static const std::uint8_t un[1] = {1};
    const auto k = crypto::hmac_sha256(prk, {Empan(pubParrain_), Empan(pubPc_), Empan(un)});
    Octets m;
    // Without lengths, moving a character from the end of one field to the start of the next gives
    // the same bytes, so the proof would no longer fix where each field ends.
    if (f == Faute::sansLongueurs) {
      for (const std::string& s : {std::string("succession"), d.cle, d.libelle, d.horodatage, d.alea})
        m.insert(m.end(), s.begin(), s.end());
    } else if (f == Faute::ordre) {
      for (const std::string& s : {std::string("succession"), d.libelle, d.cle, d.horodatage, d.alea})
        lp(m, s);
    } else {
      for (const std::string& s : {std::string("succession"), d.cle, d.libelle, d.horodatage, d.alea})
        lp(m, s);
    }
    return h32(crypto::hmac_sha256(k, {Empan(m)}));
  }

  succession::Demande demande(const std::string& alea = "00112233445566778899aabbccddeeff") const {
    succession::Demande d;
    d.par = versHex(pubParrain_);
    d.cle = versHex(pubNouveau_);
    d.libelle = "Pixel de Léa";
    d.horodatage = std::to_string(kMaintenant);
    d.alea = alea;
    // Must come last, since the proof covers the four fields set above it. A test that changes one
    // of them afterwards has to call preuve again or expect a refusal.
    d.preuve = preuve(d);
    return d;
  }

  // Judges as the PC, for which the sponsor is the one paired device. Each call shares vus_, so an
  // accepted nonce counts as seen by later calls in the same test.
  succession::Jugement juger(const succession::Demande& d, std::int64_t maintenant = kMaintenant) {
    return succession::juger(
        crypto::hmac_sha256, secretPc_, pubPc_, d,
        [this](const std::vector<std::uint8_t>& k) { return k == pubParrain_; }, maintenant, vus_);
  }

  Octets secretPc_, secretParrain_, pubPc_, pubParrain_, pubNouveau_;
  succession::AleasVus vus_;
};

TEST_F(Succession, AcceptedThenReplayed) {
  const auto d = demande();
  const auto j = juger(d);
  EXPECT_EQ(j.code, succession::kAcceptee);
  EXPECT_EQ(j.cle, pubNouveau_);
  EXPECT_EQ(vus_.taille(), 1u);
  // One second later the timestamp is still within its tolerance and the proof still holds, so the
  // nonce alone can cause the refusal.
  const auto encore = juger(d, kMaintenant + 1000);
  EXPECT_EQ(encore.code, succession::kRejeu);
  EXPECT_TRUE(encore.cle.empty());
  EXPECT_STREQ(succession::nomDuVerdict(encore.code), "rejeu");
}

TEST_F(Succession, EachCheckHasItsVerdict) {
  using succession::Demande;
  const std::string zeros(64, '0');
  std::string majuscules = versHex(pubNouveau_);
  for (char& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Cas {
    const char* quoi;
    std::function<void(Demande&)> changer;
    // When true, the proof matches the altered field, so a refusal comes from the check on that
    // field and not from a stale proof. It is false where par changes, which the proof message
    // does not contain, and where a broken proof is the point.
    bool reprouver;  // recompute the proof after the change
    std::int32_t code;
  } cas[] = {
      {"par in capitals", [](Demande& d) { for (char& c : d.par) c = static_cast<char>(std::toupper(c)); }, false, 0},
      {"par 63 digits", [](Demande& d) { d.par.pop_back(); }, false, 1},
      {"par not hex", [](Demande& d) { d.par[0] = 'g'; }, false, 1},
      {"par not paired", [&](Demande& d) { d.par = versHex(pubNouveau_); }, false, 1},
      {"cle in capitals", [&](Demande& d) { d.cle = majuscules; }, true, 2},
      {"cle is the PC", [&](Demande& d) { d.cle = versHex(pubPc_); }, true, 2},
      {"cle is the sponsor", [&](Demande& d) { d.cle = d.par; }, true, 2},
      {"cle zero", [&](Demande& d) { d.cle = zeros; }, true, 2},
      {"cle low order", [&](Demande& d) { d.cle = "01" + zeros.substr(2); }, true, 2},
      {"cle 62 digits", [](Demande& d) { d.cle.resize(62); }, true, 2},
      {"label 256 bytes", [](Demande& d) { d.libelle = std::string(256, 'x'); }, true, 0},
      {"label 257 bytes", [](Demande& d) { d.libelle = std::string(257, 'x'); }, true, 3},
      {"label empty", [](Demande& d) { d.libelle.clear(); }, true, 3},
      {"label DEL", [](Demande& d) { d.libelle = "a\x7f"; }, true, 3},
      {"label not UTF-8", [](Demande& d) { d.libelle = "a\xC3"; }, true, 3},
      {"time leading zeros", [](Demande& d) { d.horodatage = "000" + d.horodatage; }, true, 0},
      {"time 17 digits", [](Demande& d) { d.horodatage = "0000" + d.horodatage; }, true, 4},
      {"time empty", [](Demande& d) { d.horodatage.clear(); }, true, 4},
      {"time signed", [](Demande& d) { d.horodatage = "+" + d.horodatage; }, true, 4},
      {"time -300000", [](Demande& d) { d.horodatage = std::to_string(kMaintenant - 300000); }, true, 0},
      {"time +300000", [](Demande& d) { d.horodatage = std::to_string(kMaintenant + 300000); }, true, 0},
      {"time -300001", [](Demande& d) { d.horodatage = std::to_string(kMaintenant - 300001); }, true, 4},
      {"time +300001", [](Demande& d) { d.horodatage = std::to_string(kMaintenant + 300001); }, true, 4},
      {"time zero", [](Demande& d) { d.horodatage = "0"; }, true, 4},
      {"nonce 31 digits", [](Demande& d) { d.alea.pop_back(); }, true, 5},
      {"nonce capitals", [](Demande& d) { d.alea = "00112233445566778899AABBCCDDEEFF"; }, true, 5},
      {"proof capitals", [](Demande& d) { d.preuve[d.preuve.find_first_of("abcdef")] -= 32; }, false, 5},
      {"proof changed", [](Demande& d) { d.preuve[0] = d.preuve[0] == '0' ? '1' : '0'; }, false, 5},
      {"proof short", [](Demande& d) { d.preuve.resize(62); }, false, 5},
      {"label changed after proof", [](Demande& d) { d.libelle += "!"; }, false, 5},
  };
  int n = 0;
  for (const auto& c : cas) {
    // A fresh nonce each time, so that acceptances do not collide.
    char alea[33];
    // 32 zero-padded hex digits plus the terminator fill the 33 bytes exactly. Case 26, for
    // instance, ends in 1a, in lower case as the nonce check requires.
    std::snprintf(alea, sizeof alea, "%032x", ++n);
    Demande d = demande(alea);
    c.changer(d);
    if (c.reprouver) d.preuve = preuve(d);
    // Read inside the loop because vus_ keeps the nonces of the cases accepted before this one.
    const std::size_t avant = vus_.taille();
    const auto j = juger(d);
    EXPECT_EQ(j.code, c.code) << c.quoi;
    // Only an acceptance is remembered.
    EXPECT_EQ(vus_.taille(), avant + (c.code == 0 ? 1 : 0)) << c.quoi;
    EXPECT_EQ(j.cle.empty(), c.code != 0) << c.quoi;
  }
}

TEST_F(Succession, WrongProofsAreRefusedAndDoNotBurnTheNonce) {
  const auto bonne = demande();
  // The wrong requests carry the same nonce as the good one. Had a failed proof stored it, the
  // good request judged at the end would come back as a replay.
  for (Faute f : {Faute::label, Faute::ordre, Faute::sansLongueurs}) {
    auto d = bonne;
    d.preuve = preuve(d, f);
    EXPECT_EQ(juger(d).code, succession::kPreuve);
  }
  EXPECT_EQ(vus_.taille(), 0u);
  EXPECT_EQ(juger(bonne).code, succession::kAcceptee);
}

TEST_F(Succession, FullNonceMemoryRefusesUntilTheOldestExpire) {
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(vus_.retenir("rempli" + std::to_string(i), kMaintenant));
  const auto d = demande();
  EXPECT_EQ(juger(d).code, succession::kRejeu);
  const auto plusTard = kMaintenant + 600001;
  auto d2 = d;
  // The clock moves 600,001 ms, so all 1024 entries expire at once, but the old timestamp would
  // then be far outside its 300,000 ms tolerance. It has to be renewed and the proof redone. The
  // nonce can stay, since its refusal did not store it.
  d2.horodatage = std::to_string(plusTard);
  d2.preuve = preuve(d2);
  EXPECT_EQ(juger(d2, plusTard).code, succession::kAcceptee);
}

// Has the signature of hmac_sha256, so it can be passed to juger in its place.
std::array<std::uint8_t, 32> hmacEnPanne(Empan, std::initializer_list<Empan>) {
  throw std::runtime_error("BCryptHashData a echoue");
}

TEST_F(Succession, HmacFailurePropagates) {
  const auto d = demande();
  // The predicate accepts any key, so the request gets as far as the HMAC. The failure must come
  // out as an exception and not as a verdict, and must leave the nonce unused.
  EXPECT_THROW(succession::juger(hmacEnPanne, secretPc_, pubPc_, d,
                                 [](const std::vector<std::uint8_t>&) { return true; }, kMaintenant,
                                 vus_),
               std::runtime_error);
  EXPECT_EQ(vus_.taille(), 0u);
}

TEST(SuccessionDetail, OctetsDecodesPairsOfEitherCase) {
  // Five digits make two pairs, 0a and Ff; the lone last digit is dropped without an error.
  // Callers that need an exact length must check it themselves.
  EXPECT_EQ(succession::detail::octets("0aFf1"), (Octets{0x0A, 0xFF}));
  EXPECT_TRUE(succession::detail::octets("").empty());
}

}  // namespace

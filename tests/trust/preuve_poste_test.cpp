/*
 * Checks a keyed proof built from an X25519 private key, a challenge public key given as 64 hex
 * digits, and five text fields. Most tests go through the local preuve helper, whose defaults are
 * the inputs of the known proof, so each test changes just what it is about. The hex form reports
 * a refusal as an empty string, the raw form as an empty optional. The last test leaves the proof
 * aside and checks the HKDF step alone against published vectors.
 */
#include "trust/preuve_poste.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "outils_trust.h"
#include "trust_octets.h"

namespace {

namespace pp = crypto::preuve_poste;
using Octets = std::vector<std::uint8_t>;

Octets hex(const std::string& s) { return test::hex(s); }

std::string enHex(const std::uint8_t* p, std::size_t n) {
  static const char* c = "0123456789abcdef";
  std::string r;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x7d gives 7, then d.
    r += c[p[i] >> 4];
    r += c[p[i] & 15];
  }
  return r;
}

std::array<std::uint8_t, 32> suite(std::uint8_t debut) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(debut + i);
  return a;
}

// The PC's secret 01..20; the relay's challenge secret 40..5f, whose public
// key follows. The expected proof was computed by python3-cryptography
// playing the relay (tools/verif_crypto.py).
const auto kSecretPc = suite(1);
const std::string kCleDefi = "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a";
const std::string kPreuveAttendue =
    "7d85dad520a26a84b5e597d4a53a0f37ebf3ce845905ced61d0fe4de46d0a84e";

// Called with the key alone, this uses the inputs behind kPreuveAttendue; a test overrides a field
// to see its effect.
std::string preuve(const std::string& cleDefi, const std::string& usage = "annonce",
                   const std::string& defi = "defi-123", const std::string& relais = "sha256//abc=",
                   const std::string& empreinte = "ABCD-EFGH-IJKL-MNOP",
                   const std::string& extra = "") {
  return pp::preuvePosteHex(kSecretPc.data(), cleDefi, usage, defi, relais, empreinte, extra);
}

TEST(PreuvePoste, ValeurConnueDuRelais) {
  EXPECT_EQ(preuve(kCleDefi), kPreuveAttendue);
  const Octets cle = hex(kCleDefi);
  // The raw form takes the key as 32 bytes instead of text and must reach the same proof, which
  // also ties kUsageAnnonce to the text "annonce".
  const auto brute = pp::preuvePoste(kSecretPc.data(), cle.data(), pp::kUsageAnnonce, "defi-123",
                                     "sha256//abc=", "ABCD-EFGH-IJKL-MNOP", "");
  ASSERT_TRUE(brute.has_value());
  EXPECT_EQ(enHex(brute->data(), 32), kPreuveAttendue);
}

TEST(PreuvePoste, TexteDeLaCleDuDefi) {
  std::string majuscules = kCleDefi;
  // The cast to unsigned char matters because toupper is undefined for negative values; digits
  // pass through unchanged.
  for (char& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(preuve(majuscules), kPreuveAttendue);
  std::string melange = kCleDefi;
  // Steps of two raise only the first digit of each pair, so both cases occur within one byte.
  for (std::size_t i = 0; i < melange.size(); i += 2)
    melange[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(melange[i])));
  EXPECT_EQ(preuve(melange), kPreuveAttendue);

  struct Cas {
    const char* nom;
    std::string texte;
  };
  // The first group fails as text: a wrong length, or 64 characters of which one is not a hex
  // digit. The rest are well-formed digits, so they reach the key exchange and must be refused
  // there. Values are little-endian, so p and p + 1 are other spellings of 0 and 1.
  const Cas refus[] = {
      {"63 caracteres", kCleDefi.substr(0, 63)},
      {"65 caracteres", kCleDefi + "0"},
      {"vide", ""},
      {"lettre g", "g" + kCleDefi.substr(1)},
      {"espace", kCleDefi.substr(0, 63) + " "},
      {"signe", "+" + kCleDefi.substr(1)},
      {"zero binaire", std::string(1, '\0') + kCleDefi.substr(1)},
      // Points of small order: the shared secret is zero.
      {"cle nulle", std::string(64, '0')},
      {"ordre 1", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"ordre 8", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
      {"ordre 8 bis", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"},
      {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : refus) EXPECT_EQ(preuve(c.texte), "") << c.nom;
}

TEST(PreuvePoste, LongueurDesChamps) {
  // 65535 is the largest length that sixteen bits can hold; one character more must be refused,
  // not wrapped to 0.
  const std::string max(65535, 'x'), trop(65536, 'x');
  for (int champ = 0; champ < 5; ++champ) {
    // Rebuilt on every pass, so one field at a time is long and a failure points to that field.
    std::string t[5] = {"annonce", "defi", "cle", "empreinte", "extra"};
    t[champ] = max;
    const std::string ok = preuve(kCleDefi, t[0], t[1], t[2], t[3], t[4]);
    EXPECT_EQ(ok.size(), 64u) << "field " << champ;
    t[champ] = trop;
    EXPECT_EQ(preuve(kCleDefi, t[0], t[1], t[2], t[3], t[4]), "") << "field " << champ;
  }
}

TEST(PreuvePoste, LesLongueursDelimitentLesChamps) {
  std::map<std::string, std::string> vues;
  // Same bytes end to end, cut differently; every cut must give its own proof.
  const std::vector<std::array<std::string, 5>> decoupes = {
      {"annonce", "defi", "cle", "emp", ""},
      {"annonc", "edefi", "cle", "emp", ""},
      {"annonce", "def", "icle", "emp", ""},
      {"annonce", "defi", "cl", "eemp", ""},
      {"annonce", "defi", "cle", "em", "p"},
      {"", "annoncedefi", "cle", "emp", ""},
      {"annonce", "defi", "cle", "", "emp"},
  };
  for (const auto& d : decoupes) {
    const std::string p = preuve(kCleDefi, d[0], d[1], d[2], d[3], d[4]);
    ASSERT_EQ(p.size(), 64u);
    for (char c : p) EXPECT_NE(std::string("0123456789abcdef").find(c), std::string::npos);
    // None of the fields contains the bar, so the seven cuts get seven distinct map keys.
    const std::string cle = d[0] + "|" + d[1] + "|" + d[2] + "|" + d[3] + "|" + d[4];
    // Each proof is compared with those of earlier cuts before being stored, which covers all 21
    // pairs.
    for (const auto& [autre, q] : vues) EXPECT_NE(p, q) << cle << " vs " << autre;
    vues[cle] = p;
  }
  // Empty fields are fields: all five empty still give a proof.
  EXPECT_EQ(preuve(kCleDefi, "", "", "", "", "").size(), 64u);
}

TEST(PreuvePoste, LaPreuveDependDuSecretEtDeLUsage) {
  EXPECT_NE(preuve(kCleDefi, "declaration"), kPreuveAttendue);
  // Bytes 02..21 instead of 01..20, with all other inputs as in the known proof.
  const auto autre = suite(2);
  EXPECT_NE(pp::preuvePosteHex(autre.data(), kCleDefi, "annonce", "defi-123", "sha256//abc=",
                               "ABCD-EFGH-IJKL-MNOP", ""),
            kPreuveAttendue);
}

// --- The HKDF step against RFC 5869 -----------------------------------------

TEST(PreuvePoste, HkdfRfc5869) {
  const auto cas = trust_test::vecteursHkdf();
  ASSERT_EQ(cas.size(), 3u) << "RFC 5869 A.1-A.3 from python3-cryptography-vectors";
  for (const auto& c : cas) {
    const Octets ikm = hex(c.at("IKM")), sel = hex(c.at("salt")), info = hex(c.at("info"));
    std::uint8_t okm[32];
    // data() of an empty vector may be null, so an empty salt or info is passed as a valid address
    // with length 0.
    const std::uint8_t rien = 0;
    ASSERT_TRUE(pp::detail::hkdf32(okm, sel.empty() ? &rien : sel.data(), sel.size(), ikm.data(),
                                   ikm.size(), info.empty() ? &rien : info.data(), info.size()));
    // The published outputs are longer than 32 bytes. HKDF output does not depend on the length
    // asked for, so the first 64 hex digits are what hkdf32 must give.
    EXPECT_EQ(enHex(okm, 32), c.at("OKM").substr(0, 64)) << "case " << c.at("COUNT");
  }
}

}  // namespace

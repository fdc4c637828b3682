// The JSON and text helpers against Python's own JSON parser and strict
// UTF-8 decoder, over thousands of random inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "port/json.h"
#include "local/texte.h"
#include "support.h"

namespace {

std::string hexDe(std::string_view s) {
  return texte::toHex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Returns the status of the shell command, 0 when the script succeeds. Its standard output goes to
// sortie, which the tests print on failure or read as data. args is pasted in unquoted, so callers
// quote the paths inside it.
int oracle(const std::string& args, const std::filesystem::path& sortie) {
  const std::string cmd = std::string("/usr/bin/python3 '") + ORVANE_SOURCE_DIR +
                          "/tools/oracle_json.py' " + args + " > '" + sortie.string() + "'";
  return std::system(cmd.c_str());
}

// Byte strings that mix ASCII, the characters JSON must escape, well-formed
// UTF-8 and bytes that are not UTF-8 at all.
std::string octetsAuHasard(std::mt19937& alea) {
  // The invalid pieces cover overlong forms, an encoded surrogate, a value above U+10FFFF, cut
  // sequences and stray bytes. The last piece is six plain characters that look like an escape, so
  // its backslash must itself be escaped to survive.
  static const char* morceaux[] = {"\"", "\\", "/", "\n", "\r", "\t", "\x01", "\x1f", "\x7f",
                                   "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
                                   "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                                   "\xF0\x9F", "\x80", "\xFF", "\xC3", "op", "\\u0041"};
  std::string s;
  // Between 0 and 15 pieces, so the empty string occurs too.
  const int n = static_cast<int>(alea() % 16);
  for (int i = 0; i < n; ++i) {
    switch (alea() % 3) {
      case 0: s += morceaux[alea() % std::size(morceaux)]; break;
      case 1: s += static_cast<char>(alea() % 256); break;
      default: s += static_cast<char>(0x20 + alea() % 95); break;
    }
  }
  return s;
}

TEST(JsonOracle, EveryEscapedTextParsesBack) {
  test::DossierTemporaire dossier;
  // The fixed seed and the plain modulo, instead of a library distribution, give the same inputs
  // on every run.
  std::mt19937 alea(8104);
  {
    // The enclosing block closes the file, and so flushes it, before the script reads it.
    std::ofstream f(dossier / "echappes.txt", std::ios::binary);
    for (int i = 0; i < 5000; ++i) {
      const std::string s = octetsAuHasard(alea);
      // Two lines per case: the original bytes in hex, then the JSON object. Hex and escaping both
      // keep a newline in the text from breaking this layout.
      f << hexDe(s) << '\n' << "{\"k\":\"" << json::echapper(s) << "\"}\n";
    }
  }
  const auto sortie = dossier / "verdict.txt";
  EXPECT_EQ(oracle("echappement '" + (dossier / "echappes.txt").string() + "'", sortie), 0)
      << test::lireFichier(sortie);
}

// Each generated line holds the expected value in hex, the key and the object, separated by tabs.
TEST(JsonOracle, ReadsWhatARealWriterWrites) {
  test::DossierTemporaire dossier;
  const auto objets = dossier / "objets.txt";
  ASSERT_EQ(oracle("generer 5000 2109", objets), 0);
  std::istringstream lignes(test::lireFichier(objets));
  std::string ligne;
  int lues = 0, ecarts = 0;
  while (std::getline(lignes, ligne)) {
    const auto t1 = ligne.find('\t');
    // If the first tab is missing, t1 + 1 wraps to 0 and this search finds nothing either, so
    // checking t2 covers both.
    const auto t2 = ligne.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos);
    const auto attendu = ligne.substr(0, t1);
    const auto cle = ligne.substr(t1 + 1, t2 - t1 - 1);
    // Takes the whole rest of the line, further tabs included.
    const auto objet = ligne.substr(t2 + 1);
    const std::string lu = json::jsonUnescape(json::jsonField(objet, cle));
    // Every mismatch is counted, but only the first five are printed.
    if (hexDe(lu) != attendu && ++ecarts <= 5)
      ADD_FAILURE() << "key " << cle << " of " << objet.substr(0, 200);
    ++lues;
  }
  // Without this, an empty or cut-off output from the generator would pass with no mismatches.
  EXPECT_GT(lues, 4000);
  EXPECT_EQ(ecarts, 0);
}

TEST(JsonOracle, TexteDuPosteRefusesExactlyTheIllFormed) {
  test::DossierTemporaire dossier;
  std::mt19937 alea(3629);
  {
    std::ofstream f(dossier / "utf8.txt");
    for (int i = 0; i < 20000; ++i) {
      std::string s = octetsAuHasard(alea);
      // Half of the inputs are short runs of high bytes, where the decoding
      // rules are densest.
      if (i % 2) {
        // Odd rounds replace the text with 1 to 4 bytes between 0x80 and 0xFF.
        s.clear();
        for (int k = 0, n = 1 + static_cast<int>(alea() % 4); k < n; ++k)
          s += static_cast<char>(0x80 + alea() % 128);
      }
      // Ill-formed input comes back empty, and the script checks that this happens for exactly the
      // inputs a strict decoder rejects.
      const std::u16string u = texte::texteDuPoste(s);
      std::string le;
      for (char16_t c : u) {
        // Low byte first whatever the host's byte order: U+20AC is written as AC 20.
        le += static_cast<char>(c & 0xFF);
        le += static_cast<char>(c >> 8);
      }
      f << hexDe(s) << '\t' << hexDe(le) << '\n';
    }
  }
  const auto sortie = dossier / "verdict.txt";
  EXPECT_EQ(oracle("utf16 '" + (dossier / "utf8.txt").string() + "'", sortie), 0)
      << test::lireFichier(sortie);
}

}  // namespace

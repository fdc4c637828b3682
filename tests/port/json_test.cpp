/*
 * Checks the JSON and text helpers against tables of hand-worked cases, without any state shared
 * between tests. On the reading side, jsonField picks the raw text of a top-level key out of one
 * line, and jsonUnescape then decodes that text. On the writing side, echapper makes any byte
 * string fit for a JSON string. The remaining tests cover strict UTF-8 to UTF-16 conversion, hex
 * in both directions and the short name derived from a key.
 */
#include "port/json.h"

#include <gtest/gtest.h>

#include "local/texte.h"

namespace {

using json::echapper;
using json::jsonField;
using json::jsonUnescape;

// A string value comes back without its quotes but still escaped. A bare token ends at a comma, a
// closing brace or bracket, a space, CR or LF, which is why [1] gives "[1". An absent key, an
// unterminated string and an empty value all give "", so a caller cannot tell them apart.
TEST(JsonField, ReadsStringsAndBareTokens) {
  struct Cas {
    std::string ligne, cle, attendu;
  } cas[] = {
      {R"({"op":"status"})", "op", "status"},
      {R"({"op" : "status"})", "op", "status"},
      {"{\"op\"\t:\t\"status\"}", "op", "status"},
      {R"({"n":12,"b":true})", "n", "12"},
      {R"({"n":12,"b":true})", "b", "true"},
      {R"({"n":12})", "n", "12"},
      {"{\"n\":12\r", "n", "12"},
      {"{\"n\":12\n", "n", "12"},
      {"{\"n\":12 ,", "n", "12"},
      {R"({"n":[1]})", "n", "[1"},
      {"{\"n\":1\v2}", "n", "1\v2"},  // vertical tab does not end a token
      {R"({"n":,"m":1})", "n", ""},
      {R"({"a":"x\"y"})", "a", R"(x\"y)"},
      {R"({"a":"x\\"})", "a", R"(x\\)"},
      {R"({"a":"","b":"2"})", "a", ""},
      // absent or unreadable
      {R"({"op":"status"})", "po", ""},
      {R"({"op":"status)", "op", ""},
      {R"({"op":)", "op", ""},
      {R"({"op":")", "op", ""},
      {R"({"op")", "op", ""},
      {R"({"OP":"x"})", "op", ""},
      {"", "op", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(jsonField(c.ligne, c.cle), c.attendu) << c.ligne;
}

// A value that spells a key name must not be taken for the key.
TEST(JsonField, KeysOnlyWhereKeysStand) {
  // Strings inside arrays and keys of nested objects are passed over, and the outer braces are
  // optional. In the row with faux, the escaped quotes keep the inner "reseau" within the value of
  // nom, so the real key after it is found.
  struct Cas {
    std::string ligne, cle, attendu;
  } cas[] = {
      {R"({"a":"op","op":"status"})", "op", "status"},
      {R"({"nom":"reseau","reseau":"maison"})", "reseau", "maison"},
      {R"({"nom":"reseau","systeme":"w"})", "reseau", ""},
      {R"({"nom":"x\",\"reseau\":\"faux","reseau":"vrai"})", "reseau", "vrai"},
      {R"({"l":["op","x"],"op":"ok"})", "op", "ok"},
      {R"({"o":{"op":"dedans"},"op":"dehors"})", "op", "dehors"},
      {R"({"o":{"op":"dedans"}})", "op", ""},
      {R"(  {  "op"  :  "s" , "n" : 3 })", "n", "3"},
      {R"("op":"sans accolade")", "op", "sans accolade"},
      // a key whose string never ends is no key
      {R"({"a":1,"op)", "op", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(jsonField(c.ligne, c.cle), c.attendu) << c.ligne;
}

TEST(JsonUnescape, Escapes) {
  struct Cas {
    std::string brut, attendu;
  } cas[] = {
      {R"(a\"b)", "a\"b"},
      {R"(a\\)", "a\\"},
      {R"(\n\r\t\b\f)", "\n\r\t\b\f"},
      {R"(\/)", "/"},
      {R"(\x)", "x"},
      {"\\", "\\"},
      {"ab\\", "ab\\"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\u00E9)", "\xC3\xA9"},
      {R"(\u0041)", "A"},
      {R"(\u07ff)", "\xDF\xBF"},
      {R"(\u20ac)", "\xE2\x82\xAC"},
      {R"(\uffff)", "\xEF\xBF\xBF"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ude00)", "\xEF\xBF\xBD"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude0)", "\xEF\xBF\xBDude0"},
      {R"(\u12)", "u12"},
      {R"(\uzz00)", "uzz00"},
      {R"(\u)", "u"},
      {std::string("\\u0000", 6), std::string(1, '\0')},
      {"plain", "plain"},
  };
  for (const auto& c : cas) EXPECT_EQ(jsonUnescape(c.brut), c.attendu) << c.brut;
}

TEST(JsonEchapper, EscapesQuotesBackslashesAndControls) {
  struct Cas {
    std::string texte, attendu;
  } cas[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\u000a)"},
      {"\x1f", R"(\u001f)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 would make the reply unreadable JSON.
      {"a\xC3(", R"(a\ufffd()"},
      {"\xC0\x80", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xE2\x82", R"(\ufffd)"},
      {"\xF0\x9F\x98", R"(\ufffd)"},
      {"\xFF", R"(\ufffd)"},
  };
  for (const auto& c : cas) EXPECT_EQ(echapper(c.texte), c.attendu) << c.texte;
}

// One bad sequence empties the whole result, as "ok" followed by BF shows, so an empty result
// means either empty or ill-formed input.
TEST(Texte, TexteDuPosteIsStrict) {
  using texte::texteDuPoste;
  EXPECT_EQ(texteDuPoste(""), u"");
  EXPECT_EQ(texteDuPoste("abc"), u"abc");
  // The explicit length keeps the embedded NUL, which a plain literal conversion would stop at.
  EXPECT_EQ(texteDuPoste(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  EXPECT_EQ(texteDuPoste("\xC3\xA9t\xC3\xA9"), u"\u00e9t\u00e9");
  EXPECT_EQ(texteDuPoste("\xE2\x82\xAC"), u"\u20ac");
  EXPECT_EQ(texteDuPoste("x\xF0\x9F\x98\x80"), std::u16string(u"x\xD83D\xDE00"));
  EXPECT_EQ(texteDuPoste("\xF4\x8F\xBF\xBF"), std::u16string(u"\xDBFF\xDFFF"));
  // Several rows sit just outside a limit: C1 BF, E0 9F BF and F0 8F BF BF are the last overlong
  // forms of their lengths, and F4 90 80 80 is the first value above U+10FFFF.
  for (const char* mauvais : {"\xC3\x28", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80",
                              "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                              "\x80", "ok\xBF", "\xE2\x82", "\xF0\x9F\x98", "\xFF", "\xC3"})
    EXPECT_EQ(texteDuPoste(mauvais), u"") << mauvais;
}

TEST(Texte, Hex) {
  using texte::fromHex;
  using texte::toHex;
  EXPECT_EQ(fromHex("0a0B"), (std::vector<std::uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(fromHex("fF00"), (std::vector<std::uint8_t>{0xFF, 0x00}));
  // Empty text is refused like an odd length, a prefix, a sign or a space, although toHex gives ""
  // for no bytes. The round trip therefore holds only for non-empty data.
  for (const char* non : {"", "abc", "0g", "g0", " 0a", "0a ", "0x0a", "-1"})
    EXPECT_FALSE(fromHex(non).has_value()) << non;
  const std::vector<std::uint8_t> o = {0xAB, 0x01};
  EXPECT_EQ(toHex(o), "ab01");
  EXPECT_EQ(toHex({}), "");
  std::vector<std::uint8_t> tous(256);
  for (int i = 0; i < 256; ++i) tous[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(fromHex(toHex(tous)), tous);
}

// The key must be exactly 64 hex digits; anything else gives "?". The alphabet has 32 symbols and
// leaves out I, L, O and U. Four of them allow 32^4 = 1,048,576 names, so two keys can share one
// and the name cannot serve as proof of identity.
TEST(Texte, NomCourtDeCle) {
  using texte::nomCourtDeCle;
  const std::string cle(64, 'a');
  const std::string nom = nomCourtDeCle(cle);
  ASSERT_EQ(nom.size(), 4u);
  for (char c : nom)
    EXPECT_NE(std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c), std::string::npos) << nom;
  // The same key in capitals has the same name; another key another one.
  EXPECT_EQ(nomCourtDeCle(std::string(64, 'A')), nom);
  EXPECT_NE(nomCourtDeCle(std::string(64, 'b')), nom);
  for (const std::string& non : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g",
                                 std::string(), std::string("zz")})
    EXPECT_EQ(nomCourtDeCle(non), "?") << non;
}

}  // namespace

/*
 * Pins the text that composerLigne writes into a caller's buffer: a timestamp, the version, the
 * fault code and the module offsets of the call stack. The tests build Cadre values from invented
 * addresses, so no real fault is raised and the expected strings stay constant. Most go through
 * composer, which supplies the buffer and returns only the bytes reported as written. The later
 * tests shrink the buffer or oversize the input to check where a line may be cut and how the cut
 * is marked.
 */
#include "agent/plantage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Month, day, hour, minute and second are single digits, so each expected stamp also checks zero
// padding.
const plantage::Date kDate{2026, 3, 7, 9, 5, 1};

// These addresses point to no object; they are only good for comparison and subtraction.
const void* adresse(std::uintptr_t v) { return reinterpret_cast<const void*>(v); }

// The program counter is given as base plus offset, so decalage is exactly what the line should
// print: 0x140001a2b over base 0x140000000 reads +0x1a2b.
plantage::Cadre cadre(std::uintptr_t base, std::uintptr_t decalage, const wchar_t* chemin) {
  return plantage::Cadre{adresse(base + decalage), adresse(base), chemin};
}

std::string composer(std::size_t capacite, const char* version, std::uint32_t code,
                     const std::vector<plantage::Cadre>& cadres) {
  // The '#' filler makes bytes that were counted but not written show up in the comparison.
  std::string tampon(capacite, '#');
  const std::size_t n = plantage::composerLigne(tampon.data(), capacite, kDate, version,
                                                plantage::Faute{code}, cadres.data(),
                                                cadres.size());
  EXPECT_LE(n, capacite);
  tampon.resize(n);
  return tampon;
}

constexpr std::uintptr_t kBase = 0x140000000;
constexpr std::uintptr_t kBaseNtdll = 0x7ffb12340000;

TEST(LigneDePlantage, WholeLines) {
  const wchar_t* exe = L"C:\\Program Files\\Orvane\\orvane-agent.exe";
  const wchar_t* ntdll = L"C:\\Windows\\System32\\ntdll.dll";
  struct Cas {
    const char* nom;
    const char* version;
    std::uint32_t code;
    std::vector<plantage::Cadre> cadres;
    std::string attendu;
  };
  const std::string debut = "2026-03-07 09:05:01 plantage natif: version ";
  // Code 0 selects the forced-end wording; other codes print as eight hex digits. A frame is named
  // only when it has a base, a path and a pc not below the base, otherwise it reads "module
  // inconnu". Replacement by '?' is per unit: the version's two-byte é gives two marks, the wide é
  // in a module name gives one.
  const std::vector<Cas> cas = {
      {"access violation", "3.312.0", 0xC0000005u,
       {cadre(kBase, 0x1a2b, exe), cadre(kBaseNtdll, 0x9f0, ntdll),
        plantage::Cadre{adresse(0x1234), nullptr, nullptr}},
       debut + "3.312.0, exception 0xC0000005, pile: orvane-agent.exe+0x1a2b, ntdll.dll+0x9f0, "
               "module inconnu\r\n"},
      {"short code is zero-padded", "1", 0x42u, {cadre(kBase, 0x10, exe)},
       debut + "1, exception 0x00000042, pile: orvane-agent.exe+0x10\r\n"},
      {"forced end", "3.312.0", 0, {cadre(kBase, 0xfffff, exe)},
       debut + "3.312.0, fin imposee (std::terminate), pile: orvane-agent.exe+0xfffff\r\n"},
      {"no frame", "3.312.0", 0xE06D7363u, {}, debut + "3.312.0, exception 0xE06D7363, pile: vide\r\n"},
      {"pc at the base is +0x0", "v", 1, {cadre(kBase, 0, exe)},
       debut + "v, exception 0x00000001, pile: orvane-agent.exe+0x0\r\n"},
      {"pc below the base", "v", 1, {plantage::Cadre{adresse(kBase - 1), adresse(kBase), exe}},
       debut + "v, exception 0x00000001, pile: module inconnu\r\n"},
      {"base without path", "v", 1, {plantage::Cadre{adresse(kBase + 4), adresse(kBase), nullptr}},
       debut + "v, exception 0x00000001, pile: module inconnu\r\n"},
      {"path without base", "v", 1, {plantage::Cadre{adresse(4), nullptr, exe}},
       debut + "v, exception 0x00000001, pile: module inconnu\r\n"},
      {"non-ASCII version bytes", "3.\xc3\xa9\x7f\x1f", 1, {},
       debut + "3.????, exception 0x00000001, pile: vide\r\n"},
      {"null version", nullptr, 1, {}, debut + ", exception 0x00000001, pile: vide\r\n"},
      {"non-ASCII module name", "v", 1, {cadre(kBase, 0xab, L"C:\\Programmes\\mod\u00fcl\u00e9.dll")},
       debut + "v, exception 0x00000001, pile: mod?l?.dll+0xab\r\n"},
      {"slash and colon separators", "v", 1,
       {cadre(kBase, 1, L"C:/x/y/a.dll"), cadre(kBase, 2, L"C:b.dll"),
        cadre(kBase, 3, L"\\\\?\\C:\\d\\c.dll"), cadre(kBase, 4, L"nu.dll")},
       debut + "v, exception 0x00000001, pile: a.dll+0x1, b.dll+0x2, c.dll+0x3, nu.dll+0x4\r\n"},
  };
  for (const auto& c : cas) EXPECT_EQ(composer(4096, c.version, c.code, c.cadres), c.attendu) << c.nom;
}

TEST(LigneDePlantage, StampPadsButNeverCuts) {
  std::string tampon(200, '#');
  // Field widths are minimums: year 987 gains a zero, 12345 keeps its five digits, and second 60
  // is printed as given.
  const plantage::Date tot{987, 1, 2, 3, 4, 5};
  std::size_t n = plantage::composerLigne(tampon.data(), tampon.size(), tot, "v", {1}, nullptr, 0);
  EXPECT_EQ(tampon.substr(0, 20), "0987-01-02 03:04:05 ");
  const plantage::Date large{12345, 12, 31, 23, 59, 60};
  n = plantage::composerLigne(tampon.data(), tampon.size(), large, "v", {1}, nullptr, 0);
  EXPECT_EQ(tampon.substr(0, 21), "12345-12-31 23:59:60 ");
  EXPECT_EQ(tampon.substr(n - 2, 2), "\r\n");
}

TEST(LigneDePlantage, CapacityThreshold) {
  std::string tampon(63, '#');
  EXPECT_EQ(plantage::composerLigne(tampon.data(), 63, kDate, "3.312.0", {5}, nullptr, 0), 0u);
  // A refused call must leave the buffer untouched as well as return 0.
  EXPECT_EQ(tampon, std::string(63, '#'));
  EXPECT_EQ(plantage::composerLigne(nullptr, 4096, kDate, "3.312.0", {5}, nullptr, 0), 0u);

  // At 64, the smallest accepted capacity, 6 bytes go to the " ...\r\n" ending and 58 remain for
  // text, so the cut falls inside the word "exception".
  const std::string ligne = composer(64, "3.312.0", 5, {cadre(kBase, 1, L"a.dll")});
  EXPECT_EQ(ligne.size(), 64u);
  EXPECT_EQ(ligne.substr(0, 20), "2026-03-07 09:05:01 ");
  EXPECT_EQ(ligne.substr(ligne.size() - 6), " ...\r\n");
}

TEST(LigneDePlantage, AtMostThirtyTwoFrames) {
  std::vector<plantage::Cadre> cadres;
  for (int i = 0; i < 40; ++i) cadres.push_back(cadre(kBase, static_cast<std::uintptr_t>(i), L"m.dll"));
  const std::string ligne = composer(4096, "v", 1, cadres);
  // Offsets count from 0, so the 32nd frame is 0x1f and the line ends right after it. Frames
  // beyond the limit are dropped without the " ..." marker.
  EXPECT_NE(ligne.find("m.dll+0x1f\r\n"), std::string::npos) << ligne.substr(0, 200);
  EXPECT_EQ(ligne.find("m.dll+0x20"), std::string::npos);
  EXPECT_EQ(ligne.find(" ..."), std::string::npos);
}

TEST(LigneDePlantage, FrameTooLongForItsScratchEndsTheList) {
  // 314 characters of name plus separator and offset pass the 320-byte
  // scratch area; the short frame after it must not be printed either.
  const std::wstring longNom = L"C:\\" + std::wstring(310, L'n') + L".dll";
  const std::wstring presque = L"C:\\" + std::wstring(290, L'p') + L".dll";
  // The long frame needs 2 + 314 + 3 + 8 = 327 bytes. The 4096-byte buffer has ample room, so only
  // the scratch limit can end the list here.
  const std::string ligne = composer(
      4096, "v", 1, {cadre(kBase, 1, L"a.dll"), cadre(kBase, 0x12345678, longNom.c_str()),
                     cadre(kBase, 3, L"b.dll")});
  EXPECT_EQ(ligne, "2026-03-07 09:05:01 plantage natif: version v, exception 0x00000001, pile: "
                   "a.dll+0x1 ...\r\n");
  // Just inside the scratch area: ", " + 294 + "+0x" + 8 digits = 307 bytes.
  const std::string entre = composer(4096, "v", 1, {cadre(kBase, 0x12345678, presque.c_str())});
  // The line end directly after the offset shows that no cut marker was added.
  EXPECT_NE(entre.find(".dll+0x12345678\r\n"), std::string::npos);
}

// Every shorter capacity gives a prefix of the full line cut at a frame
// boundary (or inside the text before the frames), marked " ...", and
// never more bytes than the capacity.
TEST(LigneDePlantage, ShorterCapacitiesCutCleanly) {
  std::vector<std::wstring> chemins;
  std::vector<plantage::Cadre> cadres;
  // Name lengths grow by 7 each time, which spreads the frame boundaries unevenly over the
  // capacities tried below.
  for (int i = 0; i < 32; ++i) chemins.push_back(L"C:\\w\\" + std::wstring(static_cast<std::size_t>(5 + i * 7), L'a' + static_cast<wchar_t>(i % 26)) + L".dll");
  // A separate loop, because pointers from c_str() are not guaranteed to survive chemins
  // reallocating as it grows.
  for (int i = 0; i < 32; ++i)
    cadres.push_back(cadre(kBase, static_cast<std::uintptr_t>(0x1000 + i * 0x111), chemins[static_cast<std::size_t>(i)].c_str()));
  // The full line is 4129 bytes, so the usual 4096 would already cut the reference.
  const std::string entiere = composer(8192, "3.312.0", 0xC0000005u, cadres);
  ASSERT_EQ(entiere.find(" ..."), std::string::npos);
  const std::string corps = entiere.substr(0, entiere.size() - 2);
  // Index just past the colon. A cut before the first frame leaves exactly this length, and the
  // frame-boundary check below must not apply to it.
  const std::size_t pile = corps.find(", pile: ") + 7;

  for (std::size_t capacite = 64; capacite < entiere.size() + 8; ++capacite) {
    const std::string ligne = composer(capacite, "3.312.0", 0xC0000005u, cadres);
    ASSERT_LE(ligne.size(), capacite);
    // The marked ending is 4 bytes longer than the plain "\r\n", so from this capacity on the text
    // fits even with the marker's room reserved.
    if (capacite >= entiere.size() + 4) {
      ASSERT_EQ(ligne, entiere) << capacite;
      continue;
    }
    if (ligne == entiere) continue;  // fits exactly without the " ..." reserve
    ASSERT_GE(ligne.size(), 6u);
    ASSERT_EQ(ligne.substr(ligne.size() - 6), " ...\r\n") << capacite;
    const std::string debut = ligne.substr(0, ligne.size() - 6);
    ASSERT_EQ(corps.compare(0, debut.size(), debut), 0) << capacite;
    ASSERT_LE(debut.size(), capacite - 6);
    if (debut.size() > pile) {
      // Cut among the frames: only between two of them.
      ASSERT_EQ(corps.compare(debut.size(), 2, ", "), 0) << capacite;
    }
  }
}

TEST(LigneDePlantage, LongVersionIsCutAtTheLimit) {
  const std::string version(5000, 'v');
  // The text before the version takes 44 bytes, leaving 4090 - 44 = 4046 of the 5000 v's, and
  // nothing after the version is reached.
  const std::string ligne = composer(4096, version.c_str(), 1, {cadre(kBase, 1, L"a.dll")});
  EXPECT_EQ(ligne.size(), 4096u);
  EXPECT_EQ(ligne.substr(4090), " ...\r\n");
  EXPECT_EQ(ligne.find("pile"), std::string::npos);
}

}  // namespace

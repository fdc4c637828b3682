// The fixed scan codes against an independent source on this machine: the
// Linux kernel's key codes 1..88 are the PC's set-1 scan codes, so every
// kTable row in that block (and the stand-in layouts' keys) must name the
// kernel key it means.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "input/clavier.h"
#include "input/clavier_windows.h"
#include "input/poste_simule_linux.h"

namespace {

std::map<std::string, int> codesDuNoyau() {
  std::ifstream f("/usr/include/linux/input-event-codes.h");
  std::map<std::string, int> codes;
  const std::regex ligne(R"(^#define\s+KEY_([A-Z0-9_]+)\s+([0-9]+)\b)");
  std::string l;
  std::smatch m;
  while (std::getline(f, l))
    if (std::regex_search(l, m, ligne)) codes[m[1]] = std::stoi(m[2]);
  return codes;
}

TEST(CodesDeBalayage, FixedTableMatchesTheKernelBasicBlock) {
  const auto noyau = codesDuNoyau();
  ASSERT_EQ(noyau.at("W"), 17);  // the file was read
  // What each row with a basic-block scan code stands for (the E0 keys share
  // the code of the keypad key they were added beside).
  const std::map<std::uint16_t, const char*> sens = {
      {0x10, "LEFTSHIFT"}, {0x11, "LEFTCTRL"}, {0x12, "LEFTALT"},  {0xA3, "LEFTCTRL"},
      {0xA5, "LEFTALT"},   {0x08, "BACKSPACE"}, {0x09, "TAB"},      {0x0D, "ENTER"},
      {0x1B, "ESC"},       {0x20, "SPACE"},     {0x21, "KP9"},      {0x22, "KP3"},
      {0x23, "KP1"},       {0x24, "KP7"},       {0x25, "KP4"},      {0x26, "KP8"},
      {0x27, "KP6"},       {0x28, "KP2"},       {0x2D, "KP0"},      {0x2E, "KPDOT"},
      {0x60, "KP0"},       {0x61, "KP1"},       {0x62, "KP2"},      {0x63, "KP3"},
      {0x64, "KP4"},       {0x65, "KP5"},       {0x66, "KP6"},      {0x67, "KP7"},
      {0x68, "KP8"},       {0x69, "KP9"},       {0x6A, "KPASTERISK"}, {0x6B, "KPPLUS"},
      {0x6D, "KPMINUS"},   {0x6E, "KPDOT"},     {0x6F, "SLASH"},    {0x70, "F1"},
      {0x71, "F2"},        {0x72, "F3"},        {0x73, "F4"},       {0x74, "F5"},
      {0x75, "F6"},        {0x76, "F7"},        {0x77, "F8"},       {0x78, "F9"},
      {0x79, "F10"},       {0x7A, "F11"},       {0x7B, "F12"},      {151, "W"},
      {152, "A"},          {153, "S"},          {154, "D"}};
  int verifiees = 0;
  for (const auto& l : clavier::detail::kTable) {
    if (l.balayage > 88) continue;  // F13..F24: outside the block where the codes agree
    if (l.vk == 0x5B || l.vk == 0x5C) continue;  // Windows keys: E0 5B/5C, no basic-block key
    const auto it = sens.find(l.vk);
    ASSERT_NE(it, sens.end()) << std::hex << l.vk;
    EXPECT_EQ(l.balayage, noyau.at(it->second)) << std::hex << l.vk << " " << it->second;
    ++verifiees;
  }
  EXPECT_EQ(verifiees, static_cast<int>(sens.size()));
}

TEST(CodesDeBalayage, StandInLayoutsPutLettersWhereTheKernelDoes) {
  const auto noyau = codesDuNoyau();
  auto& poste = entree::simulation::poste();
  poste.reinitialiser();
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::uint32_t b = poste.mapVirtualKey(static_cast<std::uint32_t>(c),
                                                clavierWindows::kVkVersBalayageEx,
                                                entree::simulation::kUs);
    EXPECT_EQ(static_cast<int>(b), noyau.at(std::string(1, c))) << c;
  }
  for (char c = '0'; c <= '9'; ++c) {
    const std::uint32_t b = poste.mapVirtualKey(static_cast<std::uint32_t>(c),
                                                clavierWindows::kVkVersBalayageEx,
                                                entree::simulation::kFrancais);
    EXPECT_EQ(static_cast<int>(b), noyau.at(std::string(1, c))) << c;
  }
  // AZERTY: the letter at the US Q place is A, at W is Z, at ';' is M.
  const auto vkA = [&](const char* nom) {
    return poste.mapVirtualKey(static_cast<std::uint32_t>(noyau.at(nom)),
                               clavierWindows::kBalayageVersVkEx, entree::simulation::kFrancais);
  };
  EXPECT_EQ(vkA("Q"), static_cast<std::uint32_t>('A'));
  EXPECT_EQ(vkA("W"), static_cast<std::uint32_t>('Z'));
  EXPECT_EQ(vkA("SEMICOLON"), static_cast<std::uint32_t>('M'));
}

}  // namespace

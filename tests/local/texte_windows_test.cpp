// texteDuPoste against the system's own strict conversion.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>

#include "local/texte.h"

namespace {

// Gives the system's strict answer: an invalid sequence makes the first, measuring call return 0,
// and the result is then an empty string.
std::u16string parLeSysteme(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(),
                      n);
  return std::u16string(w.begin(), w.end());
}

TEST(TexteWindows, AgreesWithMultiByteToWideChar) {
  // The fixed seed makes each run try the same strings.
  std::mt19937 alea(1252);
  int ecarts = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(alea() % 6);
    // About two bytes in three are 0x80 or above, which makes broken and valid multi-byte
    // sequences frequent.
    for (int k = 0; k < n; ++k)
      s += static_cast<char>(alea() % 3 ? 0x80 + alea() % 128 : alea() % 128);
    // Each mismatch is counted, but only the first five are printed, in hex.
    if (texte::texteDuPoste(s) != parLeSysteme(s) && ++ecarts <= 5) {
      std::string h;
      for (unsigned char c : s) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
      ADD_FAILURE() << h;
    }
  }
  EXPECT_EQ(ecarts, 0);
}

}  // namespace

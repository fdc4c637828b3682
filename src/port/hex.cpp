/*
 * Converts bytes to and from hexadecimal text; the vector form of lireHex sizes a buffer and
 * leaves the digit checks to the pointer form.
 */
#include "port/hex.h"

namespace port {

int valeurHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool lireHex(std::string_view hex, std::uint8_t* out, std::size_t n) {
  if (hex.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int h = valeurHex(hex[2 * i]);
    const int l = valeurHex(hex[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    // "3f" gives h = 3 and l = 15, so 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> lireHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  // Empty text passes and gives an empty vector, not nullopt.
  if (!lireHex(hex, out.data(), out.size())) return std::nullopt;
  return out;
}

std::string ecrireHex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kChiffres[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kChiffres[p[i] >> 4];
    out += kChiffres[p[i] & 15];
  }
  return out;
}

}  // namespace port

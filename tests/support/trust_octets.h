// Hex and byte helpers for the trust tests: known-answer vectors are written
// as hex text, buffers compared as vectors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using Octets = std::vector<std::uint8_t>;

// Whitespace is skipped so that long vectors can be split over lines.
inline Octets hex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Octets o;
  int haut = -1;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    const int v = val(c);
    if (v < 0) throw std::invalid_argument("test::hex: not a hex digit");
    if (haut < 0) {
      haut = v;
    } else {
      o.push_back(static_cast<std::uint8_t>(haut << 4 | v));
      haut = -1;
    }
  }
  if (haut >= 0) throw std::invalid_argument("test::hex: odd length");
  return o;
}

inline std::string versHex(const std::uint8_t* p, std::size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}
inline std::string versHex(const Octets& o) { return versHex(o.data(), o.size()); }

inline Octets octetsDe(std::string_view s) { return Octets(s.begin(), s.end()); }

}  // namespace test

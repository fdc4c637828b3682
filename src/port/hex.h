// Hexadecimal text, as every text form of keys and proofs uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace port {

// 0..15 for 0-9, a-f and A-F; -1 for any other byte.
int valeurHex(char c);
// Exactly 2n hex digits into n bytes; false (out untouched past the first
// bad digit) on a wrong length or another byte.
bool lireHex(std::string_view hex, std::uint8_t* out, std::size_t n);
// Any even number of hex digits; nothing on an odd length or another byte.
std::optional<std::vector<std::uint8_t>> lireHex(std::string_view hex);
// Lower-case digits, two per byte.
std::string ecrireHex(const std::uint8_t* p, std::size_t n);

}  // namespace port

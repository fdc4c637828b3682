// The two-byte length prefix of the trust messages (workstation proof, CPace
// cards, task and succession keys): the one writer of it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace crypto {

// Appends the field's length as two big-endian bytes, then the field. False
// (nothing appended) for a field over 65,535 bytes.
inline bool ajouterLp(std::vector<std::uint8_t>& v, std::string_view champ) {
  if (champ.size() > 0xFFFF) return false;
  v.push_back(static_cast<std::uint8_t>(champ.size() >> 8));
  v.push_back(static_cast<std::uint8_t>(champ.size() & 0xFF));
  v.insert(v.end(), champ.begin(), champ.end());
  return true;
}

}  // namespace crypto

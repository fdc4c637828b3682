// The text codecs of the relay directory protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Standard base64 (RFC 4648), padded, no line breaks.
std::string base64Encode(const std::uint8_t* octets, std::size_t n);
// Tolerant: six bits per character of the standard alphabet, a byte out
// whenever eight bits are there; stops at the first '=' or NUL, skips every
// other character, drops leftover bits, never fails.
std::vector<std::uint8_t> base64Decode(std::string_view texte);
// Two lower-case digits per byte, high nibble first.
std::string enHex(const std::vector<std::uint8_t>& octets);

}  // namespace agent

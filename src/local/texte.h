// Text conversions of the local API: UTF-8 to the UTF-16 of the Windows
// user-interface texts, hex to bytes and back, and the short name of a phone
// key for log lines. Pure functions; any thread may call them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace texte {

// Strict UTF-8 (RFC 3629) to UTF-16. Any ill-formed sequence (stray
// continuation byte, impossible lead byte, truncated sequence, overlong form,
// encoded surrogate, code point above U+10FFFF) makes the whole result empty:
// nothing is replaced or skipped. Zero bytes convert like any character.
std::u16string texteDuPoste(std::string_view utf8);

// Pairs of hex digits (either case) to bytes. Nothing for an empty text, an
// odd length or any other character; never an empty result.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex);

// Two lower-case hex digits per byte, no separators.
std::string toHex(std::span<const std::uint8_t> octets);

// The first group (four characters) of the fingerprint of a 32-byte key
// given in hex, or "?" for anything else: names a phone in the log without
// writing its whole key.
std::string nomCourtDeCle(std::string_view hex);

}  // namespace texte

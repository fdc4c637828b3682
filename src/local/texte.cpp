/*
 * Converts between UTF-8, UTF-16 and hex on top of the port helpers, refusing malformed input with
 * an empty text, nullopt or "?".
 */
#include "local/texte.h"

#include <stdexcept>

#include "port/hex.h"
#include "port/utf8.h"
#include "trust/fingerprint.h"

namespace texte {
std::u16string texteDuPoste(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = port::lireUtf8(s, i, cp);
    // A length of 0 marks an ill-formed sequence; going on would also leave i where it is forever.
    if (n == 0) return {};
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200
      // give 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
    i += n;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  return port::lireHex(hex);
}

std::string toHex(std::span<const std::uint8_t> octets) {
  return port::ecrireHex(octets.data(), octets.size());
}

std::string nomCourtDeCle(std::string_view hex) {
  const auto cle = fromHex(hex);
  if (!cle || cle->size() != 32) return "?";
  try {
    return pairing::fingerprint(*cle).substr(0, 4);
  } catch (const std::runtime_error&) {
    return "?";  // the hash service failed: the name is only for the log
  }
}

}  // namespace texte

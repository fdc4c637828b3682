#include "local/texte.h"

#include <stdexcept>

#include "trust/fingerprint.h"

namespace texte {
namespace {

int valeurHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::u16string texteDuPoste(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto o = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[k])); };
  for (std::size_t i = 0; i < s.size();) {
    const std::uint32_t b = o(i);
    std::size_t n;
    std::uint32_t cp, min;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return {};
    }
    if (s.size() - i < n) return {};
    for (std::size_t k = 1; k < n; ++k) {
      const std::uint32_t c = o(i + k);
      if ((c & 0xC0) != 0x80) return {};
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
    i += n;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int h = valeurHex(hex[2 * i]);
    const int l = valeurHex(hex[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return out;
}

std::string toHex(std::span<const std::uint8_t> octets) {
  static constexpr char kChiffres[] = "0123456789abcdef";
  std::string out;
  out.reserve(octets.size() * 2);
  for (std::uint8_t b : octets) {
    out += kChiffres[b >> 4];
    out += kChiffres[b & 15];
  }
  return out;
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

/*
 * Converts bytes to base64 and back, and to hex. The encoder works on groups of three bytes and
 * pads the tail, while the decoder gathers bits one character at a time and so does not depend on
 * padding or line length.
 */
#include "network/codecs.h"

#include "port/hex.h"

namespace agent {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valeur(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const std::uint8_t* p, std::size_t n) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // The bytes of "Man" make 0x4D616E, which splits into 19, 22, 5 and 46, hence "TWFu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A single byte fills two characters, the second with four zero bits at its end: "M" gives
  // "TQ==".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::vector<std::uint8_t> base64Decode(std::string_view texte) {
  std::vector<std::uint8_t> out;
  out.reserve(texte.size() / 4 * 3);
  std::uint32_t bits = 0;
  int nb = 0;
  for (const char c : texte) {
    if (c == '=' || c == '\0') break;
    const int v = valeur(static_cast<unsigned char>(c));
    if (v < 0) continue;
    // At most 12 bits are pending at this point, so the mask discards only bits already written
    // out.
    bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    nb += 6;
    // "TQ" brings 12 bits: the top eight give 0x4D and the last four are never written.
    if (nb >= 8) {
      nb -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> nb) & 0xFF));
    }
  }
  return out;
}

std::string enHex(const std::vector<std::uint8_t>& octets) {
  return port::ecrireHex(octets.data(), octets.size());
}

}  // namespace agent

/*
 * Renders a public key as short grouped text by hashing it and encoding the start of the digest in
 * base32, and screens out byte strings that cannot be keys.
 */
#include "trust/fingerprint.h"

#include <stdexcept>

#include "trust/fingerprint_hash.h"
#include "port/primitives.h"

namespace pairing {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
static_assert(sizeof kAlphabet == 33);

}  // namespace

std::string base32_encode(const std::vector<std::uint8_t>& data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;  // never holds more than 12 bits
  unsigned bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 0x1F];
    }
    // Drops the bits already written, leaving at most four for the next byte.
    acc &= (1u << bits) - 1;
  }
  // For the single byte FF, the loop writes Z and leaves 111, padded here to 11100, hence "ZW".
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

std::string fingerprint(const std::vector<std::uint8_t>& key) {
  if (key.size() != 32) throw std::runtime_error("cle publique de taille invalide");
  std::uint8_t digest[32];
  detail::sha256(key.data(), key.size(), digest);
  // Ten bytes are 80 bits, exactly 16 characters with no padding; three dashes make 19.
  const std::string b32 = base32_encode(std::vector<std::uint8_t>(digest, digest + 10));
  crypto::wipe(digest, sizeof digest);
  std::string out;
  out.reserve(19);
  for (std::size_t i = 0; i < b32.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += b32[i];
  }
  return out;
}

bool is_plausible_public_key(const std::vector<std::uint8_t>& key) {
  if (key.size() != 32) return false;
  std::uint8_t ou = 0;
  for (std::uint8_t b : key) ou |= b;
  return ou != 0;
}

}  // namespace pairing

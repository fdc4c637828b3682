// What the PC and the phone agree on about public keys: the short text under
// which a key is shown and named everywhere (the PC's own identity, the
// paired phones), and which byte strings count as public keys at all.
// Stateless; any thread may call at any time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pairing {

// 19 characters, four groups of four base32 characters joined by '-': the
// first 80 bits of SHA-256 of the key, e.g. "6KP8-3PYT-Z4A8-ASYW". Throws
// std::runtime_error "cle publique de taille invalide" for a key that is not
// 32 bytes, and the hash service's own message when hashing fails.
std::string fingerprint(const std::vector<std::uint8_t>& key);

// Crockford's alphabet, most significant bit first, the last group padded
// with zero bits; no padding character; ceil(8n/5) characters.
std::string base32_encode(const std::vector<std::uint8_t>& data);

// 32 bytes with at least one that is not zero. Low-order points pass: the
// X25519 zero check refuses them where the key is used.
bool is_plausible_public_key(const std::vector<std::uint8_t>& key);

}  // namespace pairing

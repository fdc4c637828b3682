// SHA-256 for fingerprints, from the platform's hash service (CNG on
// Windows). Internal to the fingerprint code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pairing::detail {

// Throws std::runtime_error naming the call that failed.
void sha256(const std::uint8_t* data, std::size_t n, std::uint8_t out[32]);

}  // namespace pairing::detail

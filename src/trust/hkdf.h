// HKDF-SHA-256 (RFC 5869): the one form the handshake and the workstation
// proof build on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Extract with `sel` (an empty salt works as the RFC's string of zeros, since
// HMAC pads its key with zeros), then expand `info` to `n` bytes (n <= 255 * 32) into `out`.
// False when n is too large; `out` is then zeroed. Allocates nothing.
bool hkdf_sha256(std::uint8_t* out, std::size_t n, const std::uint8_t* sel, std::size_t selLen,
                 const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* info,
                 std::size_t infoLen);

}  // namespace crypto

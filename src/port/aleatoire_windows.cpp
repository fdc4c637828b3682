/*
 * Fills a buffer from the Windows system generator, in pieces because BCryptGenRandom takes a
 * 32-bit length; a failure throws, possibly after part was written.
 */
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "port/primitives.h"

namespace crypto {

void aleatoire(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ULONG morceau = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
    const NTSTATUS s = BCryptGenRandom(nullptr, out, morceau, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (s < 0) throw std::runtime_error("BCryptGenRandom a echoue");
    out += morceau;
    n -= morceau;
  }
}

}  // namespace crypto

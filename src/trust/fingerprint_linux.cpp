// libsodium's SHA-256 stands in for CNG's; it cannot fail once started.
#include <sodium.h>

#include <stdexcept>

#include "trust/fingerprint_hash.h"

namespace pairing::detail {

void sha256(const std::uint8_t* data, std::size_t n, std::uint8_t out[32]) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium n'a pas pu demarrer");
  crypto_hash_sha256(out, data, n);
}

}  // namespace pairing::detail

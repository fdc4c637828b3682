// Fresh X25519 secrets and their public keys, for tests that play a peer.
#pragma once

#include <cstdint>
#include <vector>

#include "port/primitives.h"

namespace test {

inline std::vector<std::uint8_t> secretAleatoire() {
  std::vector<std::uint8_t> r(32);
  crypto::x25519_generate_secret(r.data());
  return r;
}

inline std::vector<std::uint8_t> publiqueDe(const std::vector<std::uint8_t>& secret) {
  std::vector<std::uint8_t> r(32);
  crypto::x25519_public(r.data(), secret.data());
  return r;
}

}  // namespace test

/*
 * Computes a one-shot SHA-256 through CNG, opening a provider and a hash object for each call and
 * turning any failed step into an exception.
 */
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "trust/fingerprint_hash.h"

namespace pairing::detail {
namespace {

// Closes the hash object before the provider, on every path.
struct Sha256Cng {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Sha256Cng() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

}  // namespace

void sha256(const std::uint8_t* data, std::size_t n, std::uint8_t out[32]) {
  // CNG takes a 32-bit length; without this check the cast below would silently hash only part of
  // a larger input.
  if (n > 0xFFFFFFFFu) throw std::runtime_error("BCryptHashData a echoue");
  Sha256Cng h;
  if (BCryptOpenAlgorithmProvider(&h.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
    // Keeps the destructor, which also runs on this throw, from closing a handle that was never
    // opened.
    h.alg = nullptr;
    throw std::runtime_error("BCryptOpenAlgorithmProvider a echoue");
  }
  if (BCryptCreateHash(h.alg, &h.hash, nullptr, 0, nullptr, 0, 0) < 0) {
    h.hash = nullptr;
    throw std::runtime_error("BCryptCreateHash a echoue");
  }
  if (BCryptHashData(h.hash, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0) < 0)
    throw std::runtime_error("BCryptHashData a echoue");
  if (BCryptFinishHash(h.hash, out, 32, 0) < 0)
    throw std::runtime_error("BCryptFinishHash a echoue");
}

}  // namespace pairing::detail

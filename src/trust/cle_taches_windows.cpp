// HMAC-SHA-256 from the system's CNG provider.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "trust/cle_taches.h"

namespace crypto {

std::array<std::uint8_t, 32> hmac_sha256(Empan cle, std::initializer_list<Empan> morceaux) {
  // CNG takes 32-bit lengths; nothing here comes near, but a longer key
  // must not be cut silently.
  if (cle.size() > 0xFFFFFFFFu) throw std::runtime_error("BCryptCreateHash a echoue");
  BCRYPT_ALG_HANDLE alg = nullptr;
  // The HMAC flag makes BCryptCreateHash use the key it is given; without it the provider computes
  // plain hashes.
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    throw std::runtime_error("BCryptOpenAlgorithmProvider a echoue");
  BCRYPT_HASH_HANDLE h = nullptr;
  // With no buffer given for the hash object, CNG allocates it and BCryptDestroyHash frees it.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, const_cast<PUCHAR>(cle.data()),
                                       static_cast<ULONG>(cle.size()), 0))) {
    BCryptCloseAlgorithmProvider(alg, 0);
    throw std::runtime_error("BCryptCreateHash a echoue");
  }
  const char* echec = nullptr;
  for (Empan m : morceaux) {
    std::size_t fait = 0;
    while (!echec && fait < m.size()) {
      // Chunks of at most 1 GiB keep each length within a ULONG: 2.5 GiB goes in as 1, 1 and 0.5.
      // The split doesn't change the HMAC.
      const std::size_t n = std::min<std::size_t>(m.size() - fait, 0x40000000u);
      if (!BCRYPT_SUCCESS(BCryptHashData(h, const_cast<PUCHAR>(m.data() + fait),
                                         static_cast<ULONG>(n), 0)))
        echec = "BCryptHashData a echoue";
      fait += n;
    }
  }
  std::array<std::uint8_t, 32> out{};
  if (!echec && !BCRYPT_SUCCESS(BCryptFinishHash(h, out.data(), 32, 0)))
    echec = "BCryptFinishHash a echoue";
  // Both handles are closed on success and failure alike, the hash before its provider, and only
  // then is the error thrown.
  BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (echec) throw std::runtime_error(echec);
  return out;
}

}  // namespace crypto

// Stand-in for the CNG HMAC-SHA-256: mbedTLS's message-digest HMAC.
#include <mbedtls/md.h>

#include <stdexcept>

#include "trust/cle_taches.h"

namespace crypto {

std::array<std::uint8_t, 32> hmac_sha256(Empan cle, std::initializer_list<Empan> morceaux) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // Null when the library was built without SHA-256.
  if (!info) throw std::runtime_error("mbedtls_md_info_from_type a echoue");
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  const char* echec = nullptr;
  // The last argument, 1, asks for the HMAC buffers that the hmac calls need.
  if (mbedtls_md_setup(&ctx, info, 1) != 0 ||
      mbedtls_md_hmac_starts(&ctx, cle.data(), cle.size()) != 0) {
    echec = "mbedtls_md_hmac_starts a echoue";
  }
  // The first failure is kept and stops the later HMAC calls, so control still reaches
  // mbedtls_md_free before the throw. Empty pieces add nothing to the HMAC and are skipped.
  for (Empan m : morceaux)
    if (!echec && !m.empty() && mbedtls_md_hmac_update(&ctx, m.data(), m.size()) != 0)
      echec = "mbedtls_md_hmac_update a echoue";
  std::array<std::uint8_t, 32> out{};
  if (!echec && mbedtls_md_hmac_finish(&ctx, out.data()) != 0)
    echec = "mbedtls_md_hmac_finish a echoue";
  mbedtls_md_free(&ctx);  // wipes the key schedule
  if (echec) throw std::runtime_error(echec);
  return out;
}

}  // namespace crypto

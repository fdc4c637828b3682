#include "trust/hkdf.h"

#include <mbedtls/md.h>

#include <cstring>

#include "port/primitives.h"

namespace crypto {

bool hkdf_sha256(std::uint8_t* out, std::size_t n, const std::uint8_t* sel, std::size_t selLen,
                 const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* info,
                 std::size_t infoLen) {
  if (n > 255 * 32) return false;
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  std::uint8_t prk[32], t[32];
  static const std::uint8_t kRien = 0;
  bool ok = md != nullptr && mbedtls_md_setup(&ctx, md, 1) == 0 &&
            mbedtls_md_hmac_starts(&ctx, selLen ? sel : &kRien, selLen) == 0 &&
            (ikmLen == 0 || mbedtls_md_hmac_update(&ctx, ikm, ikmLen) == 0) &&
            mbedtls_md_hmac_finish(&ctx, prk) == 0;
  std::size_t fait = 0;
  for (std::uint8_t i = 1; ok && fait < n; ++i) {
    ok = mbedtls_md_hmac_starts(&ctx, prk, sizeof prk) == 0 &&
         (i == 1 || mbedtls_md_hmac_update(&ctx, t, sizeof t) == 0) &&
         (infoLen == 0 || mbedtls_md_hmac_update(&ctx, info, infoLen) == 0) &&
         mbedtls_md_hmac_update(&ctx, &i, 1) == 0 && mbedtls_md_hmac_finish(&ctx, t) == 0;
    if (!ok) break;
    const std::size_t m = n - fait < sizeof t ? n - fait : sizeof t;
    std::memcpy(out + fait, t, m);
    fait += m;
  }
  mbedtls_md_free(&ctx);
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
  if (!ok && n > 0) wipe(out, n);
  return ok;
}

}  // namespace crypto

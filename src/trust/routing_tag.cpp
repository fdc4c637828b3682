#include "trust/routing_tag.h"

#include <cstring>

#include "port/primitives.h"

namespace crypto {

RoutingTag::RoutingTag() {
  mbedtls_md_init(&ctx_);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  pret_ = info != nullptr && mbedtls_md_setup(&ctx_, info, 1) == 0;
}

RoutingTag::~RoutingTag() { mbedtls_md_free(&ctx_); }

bool RoutingTag::poser(const std::uint8_t cle[32]) {
  cle_ = pret_ && mbedtls_md_hmac_starts(&ctx_, cle, 32) == 0;
  return cle_;
}

bool RoutingTag::calculer(const std::uint8_t* data, std::size_t n, std::uint8_t out[16]) {
  if (!cle_) return false;
  std::uint8_t mac[32];
  const bool ok = mbedtls_md_hmac_reset(&ctx_) == 0 &&
                  mbedtls_md_hmac_update(&ctx_, data, n) == 0 &&
                  mbedtls_md_hmac_finish(&ctx_, mac) == 0;
  if (ok) std::memcpy(out, mac, kTaille);
  crypto::wipe(mac, sizeof mac);
  return ok;
}

}  // namespace crypto

/*
 * Keys an HMAC state once and tags each buffer from a copy of it; calculer can succeed only after
 * poser.
 */
#include "trust/routing_tag.h"

#include <cstring>

namespace crypto {

bool RoutingTag::poser(const std::uint8_t cle[32]) {
  cle_.emplace(cle, 32);
  return true;
}

bool RoutingTag::calculer(const std::uint8_t* data, std::size_t n, std::uint8_t out[16]) {
  if (!cle_) return false;
  HmacSha256 h = *cle_;
  h.ajouter(data, n);
  std::uint8_t mac[32];
  h.terminer(mac);
  std::memcpy(out, mac, kTaille);
  wipe(mac, sizeof mac);
  return true;
}

}  // namespace crypto

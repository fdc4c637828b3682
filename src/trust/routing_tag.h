// The routing tag of a datagram that travels through the relay: the first 16
// bytes of HMAC-SHA-256 under the session's 32-byte routing key. The relay
// checks it; the phone and the PC ignore it.
#pragma once

#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>

namespace crypto {

// One HMAC context keyed once per session and only reset per datagram, so
// that computing a tag allocates nothing. Not thread-safe: its owner's lock
// covers it.
class RoutingTag {
 public:
  static constexpr std::size_t kTaille = 16;

  RoutingTag();
  ~RoutingTag();
  RoutingTag(const RoutingTag&) = delete;
  RoutingTag& operator=(const RoutingTag&) = delete;

  // Keys the context; false when mbedTLS refused it (the tag is then unkeyed
  // and `calculer` fails until a later `poser` succeeds).
  bool poser(const std::uint8_t cle[32]);
  // The 16-byte tag of `data` into `out`; false (and `out` untouched) when
  // the context is unkeyed or mbedTLS fails.
  bool calculer(const std::uint8_t* data, std::size_t n, std::uint8_t out[16]);

 private:
  mbedtls_md_context_t ctx_;
  bool pret_ = false;   // setup succeeded
  bool cle_ = false;    // keyed by the last `poser`
};

}  // namespace crypto

// The routing tag of a datagram that travels through the relay: the first 16
// bytes of HMAC-SHA-256 under the session's 32-byte routing key. The relay
// checks it; the phone and the PC ignore it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "port/primitives.h"

namespace crypto {

// The key is taken once per session: its inner and outer pads are hashed
// then, and each datagram starts from copies of those two states, so a
// header's tag costs two compressions and allocates nothing (crypto::HmacSha256,
// on the processor's SHA instructions where it has them). Not thread-safe:
// its owner's lock covers it.
class RoutingTag {
 public:
  static constexpr std::size_t kTaille = 16;

  RoutingTag() = default;
  RoutingTag(const RoutingTag&) = delete;
  RoutingTag& operator=(const RoutingTag&) = delete;

  // Keys the tag. Always true; kept a result so that callers treat a
  // refusal as the channel's failure.
  bool poser(const std::uint8_t cle[32]);
  // The 16-byte tag of `data` into `out`; false (and `out` untouched) when
  // the tag is unkeyed.
  bool calculer(const std::uint8_t* data, std::size_t n, std::uint8_t out[16]);

 private:
  std::optional<HmacSha256> cle_;  // keyed once; each tag starts from a copy
};

}  // namespace crypto

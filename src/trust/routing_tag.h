// The routing tag of a datagram that travels through the relay: the first 16
// bytes of HMAC-SHA-256 under the session's 32-byte routing key. The relay
// checks it; the phone and the PC ignore it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// The key is taken once per session: its inner and outer pads are hashed
// then, and each datagram starts from copies of those two states, so a
// header's tag costs two compressions and allocates nothing. The tag runs on
// every relayed datagram, which is why it has its own SHA-256 compression:
// the processor's SHA instructions where it has them (the crypto library
// has no x86 form), a portable form otherwise. Not thread-safe: its owner's
// lock covers it.
class RoutingTag {
 public:
  static constexpr std::size_t kTaille = 16;

  RoutingTag() = default;
  ~RoutingTag();
  RoutingTag(const RoutingTag&) = delete;
  RoutingTag& operator=(const RoutingTag&) = delete;

  // Keys the tag. Always true; kept a result so that callers treat a
  // refusal as the channel's failure.
  bool poser(const std::uint8_t cle[32]);
  // The 16-byte tag of `data` into `out`; false (and `out` untouched) when
  // the tag is unkeyed.
  bool calculer(const std::uint8_t* data, std::size_t n, std::uint8_t out[16]);

 private:
  std::uint32_t interne_[8] = {};  // after the key XOR ipad block
  std::uint32_t externe_[8] = {};  // after the key XOR opad block
  bool cle_ = false;
};

namespace detail {
// One SHA-256 compression of a 64-byte block into `etat`, by the form the
// processor allows; tests compare the forms.
void compresserSha256(std::uint32_t etat[8], const std::uint8_t bloc[64]);
void compresserSha256Portable(std::uint32_t etat[8], const std::uint8_t bloc[64]);
// False when the processor has no SHA instructions (the portable form runs).
bool compresserSha256Materiel(std::uint32_t etat[8], const std::uint8_t bloc[64]);
}  // namespace detail

}  // namespace crypto

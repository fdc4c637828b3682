/*
 * Seals and opens datagrams in place, around a payload that sits 17 bytes into the caller's
 * buffer. Arm loads the keys and identifiers; until it has succeeded, seal returns 0 and open
 * returns false. Seal draws on the send counter and open on the replay window, so the two
 * directions share no changing state.
 */
#include "trust/secure_channel.h"

#include <cstring>
#include <limits>

#include "port/primitives.h"

namespace secure {
namespace {

void ecrire64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t lire64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void make_nonce(std::uint8_t out[12], std::uint8_t canal, std::uint64_t compteur) {
  out[0] = canal;
  out[1] = out[2] = out[3] = 0;
  ecrire64(out + 4, compteur);
}

Channel::~Channel() {
  crypto::wipe(send_key_.data(), send_key_.size());
  crypto::wipe(recv_key_.data(), recv_key_.size());
}

bool Channel::arm(const std::uint8_t send_key[32], const std::uint8_t recv_key[32],
                  std::uint64_t local_id, std::uint64_t peer_id,
                  const std::uint8_t routing_key[32]) {
  std::memcpy(send_key_.data(), send_key, 32);
  std::memcpy(recv_key_.data(), recv_key, 32);
  local_id_ = local_id;
  peer_id_ = peer_id;
  // While the window is unstarted, the first authentic datagram sets highest_, whatever its
  // counter.
  window_started_ = false;
  highest_ = 0;
  bitmap_ = 0;
  // send_counter_ is left alone on purpose: a re-armed channel must never
  // reuse a (channel, counter) pair it has already sealed with.
  armed_ = routing_tag_.poser(routing_key);
  return armed_;
}

std::size_t Channel::seal(std::uint8_t* buffer, std::size_t capacity, std::size_t n,
                          std::uint8_t canal, Vers vers) {
  if (!armed_ || n > capacity || capacity - n < kSurcout) return 0;
  // The last counter value is never used, so the counter cannot wrap to a
  // nonce already sealed with.
  if (send_counter_ == std::numeric_limits<std::uint64_t>::max()) return 0;
  const std::uint64_t c = send_counter_++;

  ecrire64(buffer, local_id_);
  ecrire64(buffer + 8, c);
  buffer[16] = canal;

  std::uint8_t nonce[12];
  make_nonce(nonce, canal, c);
  std::uint8_t* payload = buffer + kEntete;
  // The cipher works over its own input and authenticates the 17 header bytes, so the header must
  // be complete before this call.
  crypto::aead_encrypt(payload, payload + n, send_key_.data(), nonce, buffer, kEntete, payload,
                       n);

  std::uint8_t* routage = payload + n + kEtiquette;
  if (vers != kViaRelais) {
    std::memset(routage, 0, kEtiquetteRoutage);
  } else if (!routing_tag_.calculer(buffer, kEntete, routage)) {
    return 0;
  }
  return n + kSurcout;
}

bool Channel::open(std::uint8_t* buffer, std::size_t length, std::uint8_t canal,
                   std::size_t& payload_len) {
  if (!armed_) return false;
  if (length < kSurcout) return false;
  if (buffer[16] != canal) return false;
  if (lire64(buffer) != peer_id_) return false;

  const std::uint64_t c = lire64(buffer + 8);
  const std::size_t n = length - kSurcout;
  std::uint8_t nonce[12];
  make_nonce(nonce, canal, c);
  std::uint8_t* payload = buffer + kEntete;
  if (!crypto::aead_decrypt(payload, recv_key_.data(), nonce, payload + n, buffer, kEntete,
                            payload, n))
    return false;

  // The window moves only after authentication, so a damaged datagram cannot advance highest_ and
  // shut out genuine ones.
  if (!window_started_) {
    window_started_ = true;
    highest_ = c;
    bitmap_ = 1;
  } else if (c > highest_) {
    const std::uint64_t d = c - highest_;
    // Bit i stands for counter highest_ - i. Going from 10 to 13 shifts the map by 3 and sets bit
    // 0 for 13. A jump of 64 or more forgets the history, as shifting a 64-bit value that far is
    // undefined.
    bitmap_ = d >= 64 ? 1 : (bitmap_ << d) | 1;
    highest_ = c;
  } else {
    const std::uint64_t d = highest_ - c;
    if (d >= 64) return false;
    const std::uint64_t bit = std::uint64_t{1} << d;
    // A repeat is refused after the in-place decryption, so the buffer has changed by then while
    // payload_len has not.
    if (bitmap_ & bit) return false;
    bitmap_ |= bit;
  }
  payload_len = n;
  return true;
}

}  // namespace secure

// Sealed datagrams of a session, both directions:
//
//   0   8  sender's channel identifier (u64 LE)
//   8   8  sender's counter (u64 LE)
//   16  1  channel number: 1 commands, 2 video, 3 audio
//   17  n  payload, ChaCha20-Poly1305 under the sender's send key,
//          nonce = channel, 0, 0, 0, counter (u64 LE), AD = bytes 0..16
//   17+n 16 AEAD tag
//   33+n 16 routing tag (relay route) or 16 zero bytes (direct route)
//
// A channel seals with one key and opens with the other; the nonce is made of
// the channel number and a send counter that only grows, even across `arm`,
// so one instance never seals twice with one nonce. Each channel number must
// be sealed through one instance only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "trust/routing_tag.h"

namespace secure {

// Route of a datagram being sealed: kViaRelais (0) computes the routing tag,
// any other value (kDirect) means straight to the phone, with 16 zero bytes.
using Vers = std::uint8_t;
inline constexpr Vers kViaRelais = 0;
inline constexpr Vers kDirect = 1;

inline constexpr std::size_t kEntete = 17;
inline constexpr std::size_t kEtiquette = 16;
inline constexpr std::size_t kEtiquetteRoutage = 16;
// Bytes a datagram adds to its payload: header, AEAD tag, routing tag.
inline constexpr std::size_t kSurcout = kEntete + kEtiquette + kEtiquetteRoutage;  // 49

inline constexpr std::uint8_t kCanalCommandes = 1;
inline constexpr std::uint8_t kCanalVideo = 2;
inline constexpr std::uint8_t kCanalAudio = 3;

// Byte 0 = channel number, bytes 1..3 = 0, bytes 4..11 = counter (LE).
void make_nonce(std::uint8_t out[12], std::uint8_t canal, std::uint64_t compteur);

// No lock of its own: one thread at a time (the owner's mutex). Seal and
// open work in place in the caller's buffer and allocate nothing.
class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Takes the session's keys and identifiers and clears the replay window;
  // the send counter keeps counting. True (and armed) when the routing key
  // was accepted; false leaves the channel unarmed.
  bool arm(const std::uint8_t send_key[32], const std::uint8_t recv_key[32],
           std::uint64_t local_id, std::uint64_t peer_id, const std::uint8_t routing_key[32]);

  // The caller has put n payload bytes at offset 17 of `buffer`; on return
  // the whole datagram stands from offset 0. Result n + 49, or 0 when the
  // channel is unarmed or `capacity` < n + 49 (the counter has not moved), or
  // when the routing tag failed (the counter value is used up).
  std::size_t seal(std::uint8_t* buffer, std::size_t capacity, std::size_t n,
                   std::uint8_t canal, Vers vers);

  // True when the datagram is authentic, on channel `canal`, from the peer
  // and new within the last 64 counters; its length - 49 plaintext bytes then
  // stand at offset 17 and `payload_len` is set. The routing tag is ignored.
  bool open(std::uint8_t* buffer, std::size_t length, std::uint8_t canal,
            std::size_t& payload_len);

  bool armed() const { return armed_; }

 private:
  std::array<std::uint8_t, 32> send_key_{};
  std::array<std::uint8_t, 32> recv_key_{};
  std::uint64_t local_id_ = 0;
  std::uint64_t peer_id_ = 0;
  std::uint64_t send_counter_ = 0;
  bool window_started_ = false;
  std::uint64_t highest_ = 0;
  std::uint64_t bitmap_ = 0;
  crypto::RoutingTag routing_tag_;
  bool armed_ = false;
};

}  // namespace secure

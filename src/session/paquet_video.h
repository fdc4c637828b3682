// The video datagram as the phone receives it (secure channel 2), and the
// sizes that sender and phone must agree on. Integers are little-endian.
//
//   0  8  session id
//   8  4  image number (the first image of a sender is 1)
//   12 2  fragment index within the image
//   14 1  flags: 0x02 HEVC, 0x04 key frame, 0x08 held back
//   15 2  fragments of the image
//   17 4  send time, steady clock in µs mod 2^32, taken when sealed
//   21 4  repair mark (0 when none)
//   25 n  payload: bytes [index * 1200, index * 1200 + n) of the image
#pragma once

#include <cstddef>
#include <cstdint>

#include "trust/secure_channel.h"

namespace paquet_video {

inline constexpr std::size_t kEntete = 25;
inline constexpr std::size_t kChargeMax = 1200;
inline constexpr std::size_t kTranchesMax = 873;
inline constexpr std::size_t kImageMax = kTranchesMax * kChargeMax;  // 1,047,600
// What a fragment of n payload bytes adds on the wire: header and sealing.
inline constexpr std::size_t kSurcout = kEntete + secure::kSurcout;  // 74
inline constexpr std::size_t kDatagrammeMax = kChargeMax + kSurcout;  // 1274
inline constexpr std::size_t kDatagrammeAudio = 1400;
inline constexpr std::size_t kAudioMax = kDatagrammeAudio - secure::kSurcout;  // 1351

inline constexpr std::uint8_t kHevc = 0x02;
inline constexpr std::uint8_t kCle = 0x04;
inline constexpr std::uint8_t kRetenue = 0x08;

struct Entete {
  std::uint64_t session = 0;
  std::uint32_t image = 0;
  std::uint16_t index = 0;
  std::uint8_t drapeaux = 0;
  std::uint16_t nombre = 0;
  std::uint32_t heure = 0;
  std::uint32_t marque = 0;
};

// Writes the 25 header bytes.
void ecrireEntete(std::uint8_t* sortie, const Entete& e);

inline constexpr std::size_t nombreTranches(std::size_t taille) {
  return (taille + kChargeMax - 1) / kChargeMax;
}
// Bytes an image of `taille` bytes puts on the wire.
inline constexpr std::int64_t octetsFil(std::size_t taille) {
  return static_cast<std::int64_t>(taille + kSurcout * nombreTranches(taille));
}

}  // namespace paquet_video

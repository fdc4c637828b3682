// A phone's session request, the first Noise IK message in which the phone
// is the initiator, and the PC's answers. The request, 144 bytes:
//   0..95    message 1 (ephemeral key, encrypted static key + tag, tag)
//   96..103  the phone's channel identifier, little-endian
//   104..111 the PC's channel identifier, little-endian
//   112..143 the routing key of the session's datagrams
// Answered by message 2 (48 bytes) or "REFUS" and a reason byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace garde {

inline constexpr std::size_t kTailleDemande = 144;
inline constexpr std::size_t kTailleRefus = 6;

enum class MotifRefus : std::uint8_t {
  taille = 1,        // not exactly 144 bytes
  illisible = 2,     // message 1 unreadable (stale PC key, damage)
  inconnu = 3,       // the phone's static key is not paired
  interne = 4,       // no randomness, no identity, message 2 not written
};

std::vector<std::uint8_t> refusPoigneeDeMain(MotifRefus motif);

}  // namespace garde

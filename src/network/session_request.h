// A phone's session request, the first Noise IK message in which the phone
// is the initiator, and the PC's answers. The request, 144 bytes:
//   0..95    message 1 (ephemeral key, encrypted static key + tag, tag)
//   96..103  the phone's channel identifier, little-endian
//   104..111 the PC's channel identifier, little-endian
//   112..143 the routing key of the session's datagrams
// Answered by message 2 (48 bytes) or "REFUS" and a reason byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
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

// The ephemeral keys of the message 1s already accepted, per phone. A phone
// draws a fresh ephemeral key for every request, so one seen again is a
// replay (the relay, or whoever kept its logs): it must not re-key the live
// session. Only accepted messages are remembered (forging one takes the
// phone's secret), the oldest go first past `capacite`, so the memory stays
// bounded; a replay older than that, or from before the process started,
// is not recognised.
class MemoireEphemeres {
 public:
  static constexpr std::size_t kCapacite = 1024;
  explicit MemoireEphemeres(std::size_t capacite = kCapacite) : capacite_(capacite) {}

  // False when this phone already used this ephemeral key; otherwise
  // remembers it and returns true. Both keys are 32 bytes.
  bool nouvelle(const std::uint8_t* clePhone, const std::uint8_t* ephemere);
  std::size_t taille() const { return ordre_.size(); }

 private:
  using Paire = std::array<std::uint8_t, 64>;
  std::size_t capacite_;
  std::set<Paire> vues_;
  std::deque<Paire> ordre_;  // oldest first
};

}  // namespace garde

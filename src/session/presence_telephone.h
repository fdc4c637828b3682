// When the phone counts as present and when a silent session is given up.
// The session applies them itself; the masking screen (local/) builds its
// decisions on the same rule. Times are signed milliseconds of a monotonic
// clock, always given by the caller; a sign time below 0 means none yet.
#pragma once

#include <cstdint>

namespace masquage {

inline constexpr std::int64_t kPresenceMs = 5000;
inline constexpr std::int64_t kAbandonMs = 60000;

// The one presence rule: active, a sign seen (lastSign >= 0) and less than
// 5000 ms old.
bool telephonePresent(bool actif, std::int64_t dernierSigne, std::int64_t maintenant);
// More than 60000 ms since the last sign, or since the start when the phone
// never gave one.
bool sessionAbandonnee(bool actif, std::int64_t dernierSigne, std::int64_t debut,
                       std::int64_t maintenant);

}  // namespace masquage

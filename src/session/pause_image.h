// How long the phone has kept its image paused, and when that is long enough
// to close the session. Written by the session's command thread at every phone
// report, read by the session holder's periodic check: the state is one atomic
// so neither side needs a lock. Times are signed milliseconds of a monotonic
// clock, given by the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace pause_image {

// Why a paused session is closed.
using Fermeture = std::uint8_t;
inline constexpr Fermeture kAucuneFermeture = 0;
inline constexpr Fermeture kPauseTropLongue = 1;

// A single pause may last up to 61 minutes; one millisecond more closes.
inline constexpr std::int64_t kPauseMaxMs = 3'660'000;

struct Evolution {
  std::uint8_t nature = 0;  // 0 nothing new, 1 a pause began, 2 a pause ended
  std::int64_t dureeMs = 0;  // for an end: how long the pause lasted, never negative
};

class Suivi {
 public:
  static constexpr std::int64_t kPasEnPause = std::numeric_limits<std::int64_t>::min();

  // Feeds one report's pause bit. Only one thread may call it.
  Evolution suivre(bool enPause, std::int64_t maintenantMs);
  // Safe from any thread.
  Fermeture fermeture(std::int64_t maintenantMs) const;
  bool enPause() const { return depuis_.load() != kPasEnPause; }

 private:
  std::atomic<std::int64_t> depuis_{kPasEnPause};
};

// The log text of a closing reason; empty for no reason or an unknown one.
std::string dire(Fermeture raison);

}  // namespace pause_image

// A fine timer for short pacing waits: a high-resolution waitable timer on
// Windows, an absolute clock_nanosleep on the monotonic clock on Linux. One
// thread uses one timer at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace port {

class MinuterieFine {
 public:
  virtual ~MinuterieFine() = default;
  // Blocks for about `us` microseconds; false when the system refused the
  // wait (the caller then spins instead).
  virtual bool attendre(std::int64_t us) = 0;
};

// The timer, or null when the system has none (then `erreur`, when given,
// holds the system's error code).
std::unique_ptr<MinuterieFine> creerMinuterieFine(unsigned long* erreur = nullptr);

// One pause of the processor inside a busy wait.
void pauseProcesseur();

}  // namespace port

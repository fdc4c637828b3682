// Time as the decision logic sees it. Rules that depend on time take an
// Horloge (or the current time as an argument) so tests can step a manual
// clock instead of sleeping.
#pragma once

#include <chrono>

namespace port {

using Instant = std::chrono::steady_clock::time_point;
using Duree = std::chrono::steady_clock::duration;

class Horloge {
 public:
  virtual ~Horloge() = default;
  virtual Instant maintenant() const = 0;
};

// The process's monotonic clock.
Horloge& horlogeSysteme();

}  // namespace port

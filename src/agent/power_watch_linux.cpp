// Linux stand-in: no power messages reach the agent here; the state is what
// its owner (a test, a development run) stores into it.
#include "agent/power_watch.h"

void PowerWatch::start() {}

namespace power_watch {

bool attendreFenetres(std::chrono::milliseconds) { return true; }

}  // namespace power_watch

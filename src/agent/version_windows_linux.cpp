// Linux stand-in: no window can be kept out of a capture here.
#include "agent/version_windows.h"

namespace version_windows {

bool exclusionDeCaptureSure() { return false; }

}  // namespace version_windows

// Whether this Windows can keep a window out of screen capture
// (WDA_EXCLUDEFROMCAPTURE, Windows 10 version 2004, build 19041, and later).
#pragma once

namespace version_windows {

// The rule on the real version numbers.
constexpr bool exclusionPermise(unsigned long majeure, unsigned long build) {
  if (majeure > 10) return true;
  return majeure == 10 && build > 19040;
}

// The real version (RtlGetVersion, which the compatibility shims do not
// bend), through the rule; any failure answers false. Windows only.
bool exclusionDeCaptureSure();

}  // namespace version_windows

/*
 * Checks the capture-exclusion rule on plain version numbers: the 19041 threshold matters only for
 * major version 10, so 6 with build 99999 is refused while 11 with build 0 is allowed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "agent/version_windows.h"

namespace {

TEST(VersionWindows, CaptureExclusionFromBuild19041) {
  struct Cas {
    unsigned long majeure, build;
    bool permise;
  };
  const std::vector<Cas> cas = {
      {10, 19040, false}, {10, 19041, true},  {10, 22631, true}, {10, 10240, false},
      {10, 0, false},     {6, 9600, false},   {6, 99999, false}, {11, 0, true},
      {0, 0, false},      {5, 2600, false},
  };
  for (const auto& c : cas)
    EXPECT_EQ(version_windows::exclusionPermise(c.majeure, c.build), c.permise)
        << c.majeure << "." << c.build;
}

}  // namespace

// The DXGI walk on the system at hand (none under wine: the factory refuses,
// and the list is empty rather than an error).
#include <windows.h>

#include <gtest/gtest.h>

#include "agent/displays.h"

namespace {

TEST(EcransWindows, ListKeepsItsInvariants) {
  const auto l = enumerateDisplays();
  for (std::size_t i = 0; i < l.size(); ++i) {
    const DisplayInfo& d = l[i];
    EXPECT_EQ(d.id, static_cast<std::int32_t>(i));
    EXPECT_EQ(d.width, d.desktop.right - d.desktop.left);
    EXPECT_EQ(d.height, d.desktop.bottom - d.desktop.top);
    EXPECT_EQ(d.primary, (d.desktop.left == 0 && d.desktop.top == 0) ? 1 : 0);
    if (i > 0) {
      const DisplayInfo& p = l[i - 1];
      EXPECT_TRUE(d.adapterIndex > p.adapterIndex ||
                  (d.adapterIndex == p.adapterIndex && d.outputIndex > p.outputIndex));
    }
  }
  // Made afresh, but the same desktop gives the same list.
  EXPECT_EQ(enumerateDisplays(), l);
}

}  // namespace

// The DXGI walk on a real (virtual) display: the list holds that display,
// where and as large as the system says, with the invariants of the list.
#include <windows.h>

#include <gtest/gtest.h>

#include "agent/displays.h"

namespace {

TEST(EcransWindows, ListKeepsItsInvariants) {
  const auto l = enumerateDisplays();
  ASSERT_FALSE(l.empty()) << "DXGI lists no output on this display";
  for (std::size_t i = 0; i < l.size(); ++i) {
    const DisplayInfo& d = l[i];
    EXPECT_EQ(d.id, static_cast<std::int32_t>(i));
    EXPECT_EQ(d.width, d.desktop.right - d.desktop.left);
    EXPECT_EQ(d.height, d.desktop.bottom - d.desktop.top);
    EXPECT_GT(d.width, 0);
    EXPECT_GT(d.height, 0);
    EXPECT_EQ(d.primary, (d.desktop.left == 0 && d.desktop.top == 0) ? 1 : 0);
    if (i > 0) {
      const DisplayInfo& p = l[i - 1];
      EXPECT_TRUE(d.adapterIndex > p.adapterIndex ||
                  (d.adapterIndex == p.adapterIndex && d.outputIndex > p.outputIndex));
    }
  }
  // The one display of the virtual screen, primary, as user32 sees it.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].primary, 1);
  EXPECT_EQ(l[0].width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(l[0].height, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_NE(l[0].adapterLuid, 0u);
  // Made afresh, but the same desktop gives the same list.
  EXPECT_EQ(enumerateDisplays(), l);
}

}  // namespace

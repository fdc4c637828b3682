// The stand-in's display list follows the capture script.
#include <gtest/gtest.h>

#include "agent/displays.h"
#include "video/capture_script_linux.h"

namespace {

// The capture script is set through free functions and outlives a test, so it is reset on both
// sides: before, in case adapters were left in it, and after, so that later tests find the
// default.
class EcransScriptes : public ::testing::Test {
 protected:
  void SetUp() override { capture_script::reinitialiser(); }
  void TearDown() override { capture_script::reinitialiser(); }
};

TEST_F(EcransScriptes, DefaultDesktopIsOneFullHdDisplay) {
  const auto l = enumerateDisplays();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].desktop, (video::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(l[0].primary, 1);
  EXPECT_NE(l[0].adapterLuid, 0u);
}

TEST_F(EcransScriptes, ScriptedAdaptersAreListedAfreshEachCall) {
  video::Adaptateur a, b;
  // The second output of a is detached and adds no entry: three outputs give two displays, and
  // l[1] is the one on b.
  a.affichage = {true, 0xA, {{true, {0, 0, 800, 600}}, {false, {}}}};
  b.affichage = {false, 0xB, {{true, {800, 0, 1600, 600}}}};
  capture_script::adaptateurs({a, b});
  auto l = enumerateDisplays();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].adapterIndex, 1u);
  EXPECT_EQ(l[1].adapterLuid, 0u);  // description unreadable
  capture_script::adaptateurs({});
  EXPECT_TRUE(enumerateDisplays().empty());
}

}  // namespace

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "local/presse_papier.h"

namespace {

// The number read is the system's own: a change of the clipboard moves it.
TEST(PressePapierWindows, SequenceFollowsTheSystemClipboard) {
  const std::uint32_t avant = presse_papier::sequenceActuelle();
  EXPECT_EQ(avant, static_cast<std::uint32_t>(GetClipboardSequenceNumber()));
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 6);
  ASSERT_NE(h, nullptr);
  std::memcpy(GlobalLock(h), "essai", 6);
  GlobalUnlock(h);
  if (!SetClipboardData(CF_TEXT, h)) GlobalFree(h);
  CloseClipboard();
  EXPECT_NE(presse_papier::sequenceActuelle(), avant);
}

}  // namespace

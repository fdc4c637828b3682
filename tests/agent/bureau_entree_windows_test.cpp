// The follower on wine's real window station, where the input desktop is
// "Default". (Wine closes a thread's desktop handle itself when the thread
// ends, so the handle given back is checked over the fake, not here.)
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agent/bureau_entree.h"
#include "agent/journal_agent.h"
#include "support.h"

namespace {

TEST(BureauEntreeWindows, AttachesOnceToTheInputDesktop) {
  std::string nomAvant = "?", nomApres;
  bool premier = false, second = true;
  std::thread([&] {
    nomAvant = agent::bureauCourant();
    premier = agent::suivreBureauEntree();
    second = agent::suivreBureauEntree();
    nomApres = agent::bureauCourant();
  }).join();
  EXPECT_EQ(nomAvant, "");
  EXPECT_TRUE(premier);
  EXPECT_FALSE(second);
  EXPECT_EQ(nomApres, "Default");
}

// Each ending thread gives its state and handle back on its own way out; a
// clean-up that wrote into storage already freed would corrupt the heap and
// bring down a later thread.
TEST(BureauEntreeWindows, ThreadsComeAndGo) {
  int rattaches = 0;
  for (int i = 0; i < 20; ++i)
    std::thread([&rattaches] { rattaches += agent::suivreBureauEntree() ? 1 : 0; }).join();
  EXPECT_EQ(rattaches, 20);
}

}  // namespace

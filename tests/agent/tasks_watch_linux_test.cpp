// The Linux stand-in of the task scheduler start.
#include <gtest/gtest.h>

#include "agent/tasks_watch.h"

namespace {

TEST(TachesLinux, NoTaskSchedulerHereMeansTheStartFails) {
  // The stand-in never finds a schtasks.exe outside the named folder.
  EXPECT_FALSE(agent::demanderLeServiceDesTaches());
}

}  // namespace

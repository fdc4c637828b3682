#include "agent/power_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace power_watch;

TEST(EtatAlimentation, BroadcastEvents) {
  struct Cas {
    std::uint8_t avant;
    std::uint64_t evenement;
    std::uint8_t apres;
  };
  const std::vector<Cas> cas = {
      {kEveille, kSuspension, kMiseEnVeille},
      {kMiseEnVeille, kRepriseAutomatique, kEveille},
      {kEveille, kRepriseAutomatique, kEveille},
      {kMiseEnVeille, kSuspension, kMiseEnVeille},
      // PBT_APMRESUMESUSPEND, PBT_APMPOWERSTATUSCHANGE, PBT_POWERSETTINGCHANGE:
      // no change, whatever the state.
      {kMiseEnVeille, 7, kMiseEnVeille},
      {kEveille, 10, kEveille},
      {kMiseEnVeille, 0x8013, kMiseEnVeille},
      // A shutdown under way is not undone by a power event.
      {kArretDeWindows, kRepriseAutomatique, kArretDeWindows},
      {kArretDeWindows, kSuspension, kArretDeWindows},
  };
  for (const auto& c : cas)
    EXPECT_EQ(apresDiffusion(c.avant, c.evenement), c.apres)
        << int(c.avant) << " event " << c.evenement;
}

TEST(EtatAlimentation, EndOfSessionIsShutdownOnlyWhenRealAndNotLogoff) {
  struct Cas {
    std::uint64_t wParam, lParam;
    bool arret;
  };
  const std::vector<Cas> cas = {
      {1, 0, true},
      {1, 0x00000001, true},   // ENDSESSION_CLOSEAPP: still Windows ending
      {1, 0x40000000, true},   // ENDSESSION_CRITICAL
      {1, 0x80000000, false},  // log-off
      {1, 0xC0000000, false},
      {0, 0, false},  // the end was cancelled
      {0, 0x80000000, false},
  };
  for (const auto& c : cas)
    EXPECT_EQ(arretDeWindows(c.wParam, c.lParam), c.arret) << c.wParam << " " << c.lParam;
}

}  // namespace

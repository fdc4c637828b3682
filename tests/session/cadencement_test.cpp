#include <gtest/gtest.h>

#include "session/cadencement.h"

namespace {

using cadencement::Cadenceur;

TEST(Cadenceur, SlotAndSlackForRefreshRates) {
  struct Cas {
    int f;
    std::int64_t d;  // display period, µs
    std::int64_t periode, marge;
  };
  const Cas cas[] = {
      {30, 0, 33333, 8333},        // unknown refresh: a quarter slot
      {60, 0, 16666, 4166},
      {30, 16666, 33333, 14667},   // 60 Hz: one refresh and 2 ms short of the slot
      {60, 16666, 16666, 16666},   // one slot per refresh: the whole slot, within d + 2 ms
      {30, 20000, 33333, 22000},   // 50 Hz: the whole slot, bounded by d + 2 ms
      {60, 20000, 16666, 16666},
      {30, 6944, 33333, 8944},     // 144 Hz: bounded by d + 2 ms
      {60, 6944, 16666, 7722},
      {0, 0, 1000000, 250000},     // 0 fps is 1 fps
      {-5, 0, 1000000, 250000},
      {300, 0, 4166, 1041},        // above 240 fps is 240 fps
      {240, 4166, 4166, 4166},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << c.f << " fps, d " << c.d);
    EXPECT_EQ(Cadenceur::periode(c.f), c.periode);
    EXPECT_EQ(Cadenceur::marge(c.f, c.d), c.marge);
  }
}

TEST(Cadenceur, EarlyInsideSlackKeepsTheGridOutsideReanchors) {
  Cadenceur c;
  const std::int64_t t0 = 10000000;
  EXPECT_FALSE(c.prochainCreneau(t0, 30).has_value());
  c.acquise(t0, 30);
  // Slot at t0 + 33333, takeable 8333 µs early.
  EXPECT_EQ(c.prochainCreneau(t0, 30), t0 + 33333 - 8333);

  // 5 ms early: inside the slack, the grid stays.
  c.acquise(t0 + 33333 - 5000, 30);
  EXPECT_EQ(c.prochainCreneau(t0 + 33333, 30), t0 + 2 * 33333 - 8333);
  EXPECT_EQ(c.enAvance(), 0u);

  // 10 ms early: re-anchors on the acquisition and counts as early.
  const std::int64_t a2 = t0 + 2 * 33333 - 10000;
  c.acquise(a2, 30);
  EXPECT_EQ(c.enAvance(), 1u);
  EXPECT_EQ(c.prochainCreneau(a2, 30), a2 + 33333 - 8333);

  // 1.5 ms late: re-anchors, within the tolerance (not counted).
  const std::int64_t a3 = a2 + 33333 + 1500;
  c.acquise(a3, 30);
  EXPECT_EQ(c.enRetard(), 0u);
  EXPECT_EQ(c.prochainCreneau(a3, 30), a3 + 33333 - 8333);

  // 3 ms late: re-anchors, counts 3000 µs of lateness.
  const std::int64_t a4 = a3 + 33333 + 3000;
  c.acquise(a4, 30);
  EXPECT_EQ(c.enRetard(), 1u);
  EXPECT_EQ(c.retardTotalUs(), 3000u);
  EXPECT_EQ(c.enAvance(), 1u);
  EXPECT_EQ(c.prochainCreneau(a4, 30), a4 + 33333 - 8333);
}

TEST(Cadenceur, SixtyHertzDisplayAtThirtyAndSixty) {
  Cadenceur c;
  c.definirPeriodeAffichage(16666);
  c.acquise(0 + 1000, 30);
  EXPECT_EQ(c.prochainCreneau(1000, 30), 1000 + 33333 - 14667);
  // At 60 fps on a 60 Hz display a slot may be taken up to a whole slot early.
  EXPECT_EQ(c.prochainCreneau(1000, 60), 1000);
  c.acquise(1000 + 1, 60);  // inside [slot - 16666, slot]: the grid holds
  EXPECT_EQ(c.prochainCreneau(1001, 60), 1000 + 16666);
  EXPECT_EQ(c.enAvance() + c.enRetard(), 0u);
}

TEST(Cadenceur, ClockGoingBackRestarts) {
  Cadenceur c;
  c.acquise(5000000, 30);
  c.acquise(5033333, 30);
  EXPECT_FALSE(c.prochainCreneau(5000000, 30).has_value());  // now before the last acquisition
  c.acquise(1000000, 30);  // the clock went back: start again from here
  EXPECT_EQ(c.prochainCreneau(1000000, 30), 1000000 + 33333 - 8333);
  EXPECT_EQ(c.enAvance() + c.enRetard() + c.depassements(), 0u);
}

TEST(Cadenceur, NoMoreThanFSlotsWithin998msAndOverruns) {
  // At 2 fps: P = 500000, S = 125000.
  Cadenceur c;
  c.acquise(0, 2);
  c.acquise(400000, 2);  // inside [375000, 500000]: grid kept at 500000
  // The grid gives 500000 + 375000, but two slots already started since 0:
  // the next may not start before 0 + 998000.
  EXPECT_EQ(c.prochainCreneau(400000, 2), 998000);
  c.acquise(800000, 2);  // before 875000: early, re-anchors at 800000
  EXPECT_EQ(c.enAvance(), 1u);
  // The grid would give 1175000, but the acquisition two back (400000) bounds
  // the next start at 400000 + 998000.
  EXPECT_EQ(c.prochainCreneau(800000, 2), 1398000);
  // Taken at 1450000 (late against the slot at 1300000): the acquisition two
  // back (400000) plus one second falls inside (1175000, 1450000]: an over-run
  // of 1400000 - 1175000.
  c.acquise(1450000, 2);
  EXPECT_EQ(c.enRetard(), 1u);
  EXPECT_EQ(c.retardTotalUs(), 150000u);
  EXPECT_EQ(c.depassements(), 1u);
  EXPECT_EQ(c.depassementTotalUs(), 225000u);
}

TEST(Cadenceur, SteadyPacingNeverCountsAndRingWrapsAt240) {
  Cadenceur c;
  c.definirPeriodeAffichage(6944);  // 144 Hz
  std::int64_t t = 1;
  for (int i = 0; i < 2000; ++i) {
    c.acquise(t, 240);
    const auto n = c.prochainCreneau(t, 240);
    ASSERT_TRUE(n.has_value());
    ASSERT_GE(*n, t);
    t = std::max(*n, t + Cadenceur::periode(240));
  }
  EXPECT_EQ(c.enRetard(), 0u);
  EXPECT_EQ(c.depassements(), 0u);
}

}  // namespace

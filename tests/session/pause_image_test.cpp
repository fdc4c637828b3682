#include <gtest/gtest.h>

#include "session/pause_image.h"

namespace {

TEST(PauseImage, BeginsEndsAndMeasuresEachPause) {
  pause_image::Suivi s;
  struct Pas {
    bool pause;
    std::int64_t t;
    int nature;
    std::int64_t duree;
  };
  const Pas pas[] = {
      {false, 10, 0, 0},  {true, 100, 1, 0},  {true, 150, 0, 0},  {false, 400, 2, 300},
      {false, 500, 0, 0}, {true, 700, 1, 0},  {false, 700, 2, 0},  // ends the same millisecond
      {true, 900, 1, 0},  {false, 800, 2, 0},                      // clock behind: never negative
  };
  for (const Pas& p : pas) {
    SCOPED_TRACE(p.t);
    const auto e = s.suivre(p.pause, p.t);
    EXPECT_EQ(e.nature, p.nature);
    EXPECT_EQ(e.dureeMs, p.duree);
  }
}

TEST(PauseImage, ClosesOnlyPastSixtyOneMinutesOfOnePause) {
  pause_image::Suivi s;
  EXPECT_EQ(s.fermeture(10'000'000), pause_image::kAucuneFermeture);
  s.suivre(true, 1000);
  EXPECT_EQ(s.fermeture(1000 + 3'660'000), pause_image::kAucuneFermeture);
  EXPECT_EQ(s.fermeture(1000 + 3'660'001), pause_image::kPauseTropLongue);
  // A pause that ends restarts the count from the next one.
  s.suivre(false, 1000 + 3'000'000);
  s.suivre(true, 1000 + 3'000'010);
  EXPECT_EQ(s.fermeture(1000 + 3'660'001), pause_image::kAucuneFermeture);
  // A time before the pause began is not a long pause.
  EXPECT_EQ(s.fermeture(0), pause_image::kAucuneFermeture);
}

TEST(PauseImage, SaysOnlyTheLongPause) {
  EXPECT_EQ(pause_image::dire(1), "image en pause depuis plus de 60 min");
  EXPECT_EQ(pause_image::dire(0), "");
  EXPECT_EQ(pause_image::dire(7), "");
}

}  // namespace

#include <gtest/gtest.h>

#include "session/palier_pc.h"
#include "session/rapports_video.h"

namespace {

using palier_pc::Issue;
using palier_pc::Mesure;
using palier_pc::Palier;

Mesure seconde(std::int32_t h, std::int32_t f, std::int32_t images, std::int64_t encodageUs,
               std::int32_t retard = 0) {
  Mesure m;
  m.images = images;
  m.encodageUs = encodageUs;
  m.ecouleUs = 1000000;
  m.cadence = f;
  m.enRetard = retard;
  m.hauteur = h;
  return m;
}
// The PC fell behind: 20 of 30 slots, the encoder busy 95 % of the time.
Mesure tendue(std::int32_t h, std::int32_t f = 30) { return seconde(h, f, f * 2 / 3, 950000); }
// Behind on slots because late, but each frame costs parImage µs.
Mesure tendueEnRetard(std::int32_t h, std::int64_t parImage) {
  return seconde(h, 30, 20, 20 * parImage, 5);
}
// Every slot encoded at parImage µs a frame.
Mesure calme(std::int32_t h, std::int64_t parImage, std::int32_t f = 30) {
  return seconde(h, f, f, f * parImage);
}

TEST(SecondeCourte, Rule) {
  struct Cas {
    Mesure m;
    bool courte;
  };
  Mesure vides = seconde(1080, 30, 20, 950000);
  vides.creneauxVides = 8;  // only 22 slots had work: 20 of 22 is above 90 %
  Mesure zero = seconde(1080, 30, 20, 950000);
  zero.ecouleUs = 0;
  const Cas cas[] = {
      {seconde(1080, 30, 20, 950000), true},     // behind and busy
      {seconde(1080, 30, 20, 899999), false},    // behind, not busy, nothing late
      {seconde(1080, 30, 20, 100000, 2), true},  // behind with 10 % late
      {seconde(1080, 30, 20, 100000, 1), false},
      {seconde(1080, 30, 27, 950000), false},    // 27 of 30 is 90 %: not short
      {seconde(1080, 30, 26, 950000), true},
      {vides, false},
      {zero, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << c.m.images << " images, " << c.m.encodageUs << " us");
    EXPECT_EQ(palier_pc::secondeCourte(c.m), c.courte);
  }
}

TEST(Palier, ThreeTenseSecondsStartATrialThatHolds) {
  Palier p = Palier::materiel();
  EXPECT_EQ(p.observer(tendue(1080), 1080).evenement, palier_pc::kAucun);
  EXPECT_EQ(p.observer(tendue(1080), 1080).evenement, palier_pc::kAucun);
  const Issue i = p.observer(tendue(1080), 1080);
  EXPECT_EQ(i.evenement, palier_pc::kAbaissee);
  EXPECT_EQ(i.borneAvant, palier_pc::kSansBorne);
  EXPECT_EQ(i.borneApres, 720);
  EXPECT_EQ(i.secondes, 3);
  EXPECT_EQ(i.images, 60);
  EXPECT_EQ(i.encodageUs, 3 * 950000);
  EXPECT_EQ(p.borne(), 720);
  EXPECT_EQ(p.plusBasse(), 720);
  EXPECT_FALSE(p.soixante());
  EXPECT_TRUE(p.essaiEnCours());

  // Five relieved seconds at 720 keep it and measure the cost ratio.
  for (int s = 0; s < 5; ++s) {
    SCOPED_TRACE(s);
    const Issue j = p.observer(calme(720, 8000), 1080);
    EXPECT_EQ(j.evenement, palier_pc::kAucun);
  }
  EXPECT_FALSE(p.essaiEnCours());
  EXPECT_EQ(p.borne(), 720);
  // 47500 µs a frame at 1080 against 8000 at 720.
  EXPECT_EQ(p.ratioMesure(720), 2850000LL * 150 * 1000 / (60LL * 150 * 8000));
  EXPECT_EQ(p.exclusion(720), 0);
}

TEST(Palier, FailedTrialsExcludeTheRungForDoublingTimes) {
  Palier p = Palier::materiel();
  const std::int64_t attendues[] = {60, 120, 240, 480, 600, 600};
  for (std::int64_t duree : attendues) {
    SCOPED_TRACE(duree);
    // Tense at 1080 until a trial starts (the first time after 3 seconds,
    // later once the exclusion has run out, in tension meanwhile).
    int secondes = 0;
    Issue i;
    do {
      i = p.observer(tendue(1080), 1080);
      ++secondes;
      ASSERT_LT(secondes, 700);
    } while (i.evenement != palier_pc::kAbaissee);
    ASSERT_EQ(p.borne(), 720);
    // The trial does not relieve the PC: same per-frame cost.
    for (int s = 0; s < 4; ++s) ASSERT_EQ(p.observer(tendue(720), 1080).evenement, palier_pc::kAucun);
    i = p.observer(tendue(720), 1080);
    ASSERT_EQ(i.evenement, palier_pc::kEssaiRate);
    EXPECT_EQ(i.borneApres, palier_pc::kSansBorne);
    EXPECT_EQ(i.parImageEssaiUs, 47500);
    EXPECT_EQ(i.parImageAvantUs, 47500);
    // The line names the height tried, the height before it and how long
    // the tried height is now kept out.
    EXPECT_EQ(i.hauteurAvant, 1080);
    EXPECT_EQ(i.echelonExclu, 720);
    EXPECT_EQ(i.exclusionRestante, duree);
    EXPECT_EQ(rapports_video::lignePalier(i),
              "regulation: PC — borne 720 -> aucune : la definition ne soulage pas ce PC (47.5 ms "
              "par image en 720 lignes, 47.5 ms avant en 1080) — 720 lignes ecartees " +
                  std::to_string(duree) + " s");
    EXPECT_EQ(p.borne(), palier_pc::kSansBorne);
    EXPECT_EQ(p.exclusion(720), duree);
    EXPECT_EQ(p.excluJusqua(720), p.seconde() + duree);
    EXPECT_EQ(p.plusBasse(), 720);

    // Back at 1080 and still tense: the excluded rung makes it tension.
    p.observer(tendue(1080), 1080);
    p.observer(tendue(1080), 1080);
    i = p.observer(tendue(1080), 1080);
    EXPECT_EQ(i.evenementTension, palier_pc::kTensionDebut);
    EXPECT_EQ(i.echelonExclu, 720);
    EXPECT_EQ(i.exclusionRestante, duree - 3);
    EXPECT_TRUE(p.enTension());
  }
}

TEST(Palier, DownToTheFloorThenTensionAndItsEnd) {
  Palier p = Palier::materiel();
  for (int s = 0; s < 3; ++s) p.observer(tendueEnRetard(1080, 47500), 1080);
  ASSERT_EQ(p.borne(), 720);
  // Still behind at 720, but at a quarter of the cost: the verdict keeps 720
  // and, the stretch being tense, goes on to 480 in the same turn.
  Issue i;
  for (int s = 0; s < 5; ++s) i = p.observer(tendueEnRetard(720, 10000), 1080);
  EXPECT_EQ(i.evenement, palier_pc::kAbaissee);
  EXPECT_EQ(i.borneAvant, 720);
  EXPECT_EQ(i.borneApres, 480);
  for (int s = 0; s < 5; ++s) i = p.observer(tendueEnRetard(480, 5000), 1080);
  // At the floor: 360 is below it, so the PC holds the frame rate instead.
  EXPECT_EQ(i.evenement, palier_pc::kAucun);
  EXPECT_EQ(i.evenementTension, palier_pc::kTensionDebut);
  EXPECT_EQ(i.echelonExclu, 0);
  EXPECT_EQ(i.exclusionRestante, 0);
  EXPECT_EQ(p.borne(), 480);
  EXPECT_EQ(p.plusBasse(), 480);
  EXPECT_TRUE(p.enTension());
  // Tense seconds keep it; five turns without three tense seconds end it.
  p.observer(tendueEnRetard(480, 5000), 1080);
  for (int s = 0; s < 4; ++s) {
    i = p.observer(calme(480, 5000), 1080);
    EXPECT_EQ(i.evenementTension, palier_pc::kTensionAucune);
  }
  i = p.observer(calme(480, 5000), 1080);
  EXPECT_EQ(i.evenementTension, palier_pc::kTensionFin);
  EXPECT_EQ(i.secondesTension, 6);
  EXPECT_FALSE(p.enTension());
}

TEST(Palier, AboveThirtyFpsWithRoomTheFrameRateGivesWay) {
  Palier p = Palier::materiel();
  for (int s = 0; s < 10; ++s) {
    const Issue i = p.observer(tendue(1080, 60), 1440);
    EXPECT_EQ(i.evenement, palier_pc::kAucun);
    EXPECT_EQ(i.evenementTension, palier_pc::kTensionAucune);
  }
  EXPECT_EQ(p.borne(), palier_pc::kSansBorne);
  EXPECT_FALSE(p.enTension());
  // Without room for more lines the tier lowers them at once (the stretch
  // is long since tense), and notes 60 fps.
  const Issue i = p.observer(tendue(1080, 60), 1080);
  EXPECT_EQ(i.evenement, palier_pc::kAbaissee);
  EXPECT_EQ(p.borne(), 720);
  EXPECT_TRUE(p.soixante());
}

TEST(Palier, RaiseFromSevenTwentyByThePixelRatio) {
  struct Cas {
    std::int64_t parImage;
    std::int32_t autres;
    bool releve;
    std::int32_t nouvelle;
    const char* ligne;
  };
  // 9:4 from 720 to 1080: at most 0.75 x 33333 x 4/9 = 11111 µs a frame.
  // The predicted cost is for the height the raise allows, also when the
  // bound is lifted altogether.
  const Cas cas[] = {
      {11111, 1080, true, palier_pc::kSansBorne,  // the other limits stop at 1080
       "regulation: PC — borne 720 -> aucune : 15 s mesurees, 11.1 ms par image en 720 lignes, "
       "25.0 ms prevues en 1080 (rapport 2.25, des pixels)"},
      {11111, 1440, true, 1080,
       "regulation: PC — borne 720 -> 1080 lignes : 15 s mesurees, 11.1 ms par image en 720 "
       "lignes, 25.0 ms prevues en 1080 (rapport 2.25, des pixels)"},
      {11112, 1080, false, 720, ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.parImage);
    Palier p = Palier::logiciel();  // starts at 720
    for (int s = 0; s < 14; ++s) ASSERT_EQ(p.observer(calme(720, c.parImage), c.autres).evenement, 0);
    const Issue i = p.observer(calme(720, c.parImage), c.autres);
    EXPECT_EQ(i.evenement, c.releve ? palier_pc::kRelevee : palier_pc::kAucun);
    EXPECT_EQ(p.borne(), c.nouvelle);
    if (c.releve) {
      EXPECT_EQ(i.numerateur, 9);
      EXPECT_EQ(i.denominateur, 4);
      EXPECT_EQ(i.secondes, 15);
      EXPECT_EQ(i.images, 450);
      EXPECT_EQ(i.hauteurPrevue, 1080);
    }
    EXPECT_EQ(rapports_video::lignePalier(i), c.ligne);
  }
}

// A tier whose 1080 -> 720 trial measured the ratio 1.8, left at 720.
Palier apresEssaiMesure() {
  Palier p = Palier::materiel();
  // 36000 µs a frame at 1080 (tense by lateness), then 20000 at 720.
  for (int s = 0; s < 3; ++s) p.observer(seconde(1080, 30, 20, 720000, 2), 1080);
  for (int s = 0; s < 5; ++s) p.observer(calme(720, 20000), 1080);
  return p;
}

TEST(Palier, MeasuredRatioReplacesThePixelRatio) {
  ASSERT_EQ(apresEssaiMesure().ratioMesure(720), 1800);
  // 0.75 x 33333 / 1.8 = 13889 µs: 13888 fits, 13890 does not.
  for (std::int64_t parImage : {13888, 13890}) {
    SCOPED_TRACE(parImage);
    Palier p = apresEssaiMesure();
    // The five trial seconds (20000 µs a frame) are in the calm ring: the
    // raise waits until fifteen newer seconds replace them.
    for (int s = 0; s < 14; ++s) ASSERT_EQ(p.observer(calme(720, parImage), 1080).evenement, 0);
    const Issue i = p.observer(calme(720, parImage), 1080);
    EXPECT_EQ(i.evenement, parImage == 13888 ? palier_pc::kRelevee : palier_pc::kAucun);
    if (parImage == 13888) {
      EXPECT_EQ(i.numerateur, 1800);
      EXPECT_EQ(i.denominateur, 1000);
      EXPECT_EQ(i.ratioMesure, 1800);
      EXPECT_EQ(p.borne(), palier_pc::kSansBorne);
    }
  }
}

TEST(Palier, QuickRelapseDoublesTheRaiseMultiplierUntilThirtySeconds) {
  Palier p = apresEssaiMesure();
  for (int s = 0; s < 10; ++s) p.observer(calme(720, 10000), 1080);
  ASSERT_EQ(p.borne(), palier_pc::kSansBorne);
  const std::int64_t releve = p.seconde();
  // Tense again 3 seconds later: the trial doubles the multiplier of the
  // rung raised to (no bound).
  for (int s = 0; s < 3; ++s) p.observer(tendue(1080), 1080);
  ASSERT_EQ(p.borne(), 720);
  EXPECT_EQ(p.multiplicateur(palier_pc::kSansBorne), 2);
  // Relieved: the raise now needs 30 calm seconds.
  for (int s = 0; s < 5; ++s) p.observer(calme(720, 10000), 1080);
  ASSERT_EQ(p.borne(), 720);
  int secondes = 0;
  while (p.borne() == 720) {
    p.observer(calme(720, 10000), 1080);
    ++secondes;
    ASSERT_LT(secondes, 100);
  }
  EXPECT_EQ(secondes + 5, 30);
  EXPECT_GT(p.seconde() - releve, 30);
  // Thirty seconds at the raised bound bring its multiplier back to 1.
  for (int s = 0; s < 29; ++s) p.observer(calme(1080, 10000), 1080);
  EXPECT_EQ(p.multiplicateur(palier_pc::kSansBorne), 2);
  p.observer(calme(1080, 10000), 1080);
  EXPECT_EQ(p.multiplicateur(palier_pc::kSansBorne), 1);
}

TEST(Palier, UnusableSecondsChangeNothing) {
  Palier p = Palier::materiel();
  p.observer(tendue(1080), 1080);
  p.observer(tendue(1080), 1080);
  // Below 30 fps: not counted at all.
  const std::int64_t t = p.seconde();
  EXPECT_EQ(p.observer(tendue(1080, 25), 1080).evenement, 0);
  EXPECT_EQ(p.seconde(), t);
  // The struggle detector speaking clears the tense stretch.
  Mesure m = tendue(1080);
  m.pcEnDifficulte = true;
  p.observer(m, 1080);
  EXPECT_EQ(p.observer(tendue(1080), 1080).evenement, 0);
  EXPECT_EQ(p.observer(tendue(1080), 1080).evenement, 0);
  EXPECT_EQ(p.observer(tendue(1080), 1080).evenement, palier_pc::kAbaissee);
}

TEST(Palier, HugeFiguresDoNotOverflowTheRaiseTest) {
  // A bound far above every rung and seconds of encode time: products well
  // past 2^63 must still compare correctly.
  Palier p(1440, 360);
  for (int s = 0; s < 20; ++s) {
    Mesure m = seconde(1440, 240, 2000000000, 3000000000000LL);
    m.ecouleUs = 4000000000000LL;
    p.observer(m, 100000);
  }
  EXPECT_EQ(p.borne(), 1440);  // 1440 -> 100000 lines is a ratio of thousands
}

}  // namespace

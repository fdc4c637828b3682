#include <gtest/gtest.h>

#include <vector>

#include "session/marches.h"

namespace {

using marches::Bornes;
using marches::Decision;
using marches::Echelle;
using marches::Seconde;

// A healthy second: one report of 30 images, nothing lost, 50 ms round
// trip, confirmed; the PC encodes every slot with room to spare.
Seconde saine(std::int32_t images = 30) {
  Seconde s;
  s.rapports = 1;
  s.images = images;
  s.allerRetourMin = 50;
  s.pc.images = 30;
  s.pc.encodageUs = 200000;
  s.pc.ecouleUs = 1000000;
  s.pc.cadence = 30;
  s.imagesTelephone = 30;
  return s;
}
Seconde avecRtt(std::int32_t rtt) {
  Seconde s = saine();
  s.allerRetourMin = rtt;
  return s;
}
Seconde avecPertes(std::int32_t perdues, std::int32_t images = 30) {
  Seconde s = saine(images);
  s.perdues = perdues;
  return s;
}
// The PC behind: 20 of 30 slots with the encoder busy.
Seconde pcCourt(std::int32_t f = 30) {
  Seconde s = saine();
  s.pc.cadence = f;
  s.pc.images = f * 2 / 3;
  s.pc.encodageUs = 950000;
  return s;
}

constexpr Bornes k1440a30{1440, 30};
constexpr Bornes k1440a60{1440, 60};
constexpr Bornes k1080a30{1080, 30};

// Feeds seconds and returns the index of the first that changed the step (or -1).
int jusquAuChangement(Echelle& e, const Seconde& s, Bornes b, int max, Decision* d = nullptr) {
  for (int i = 0; i < max; ++i) {
    const Decision x = e.observer(s, b);
    if (x.apres != x.avant) {
      if (d) *d = x;
      return i;
    }
  }
  return -1;
}

// Down to step 2 under 1440 lines at 30 fps with three latency seconds.
void versMarche2(Echelle& e) {
  e.observer(saine(), k1440a30);
  Decision d;
  ASSERT_EQ(jusquAuChangement(e, avecRtt(130), k1440a30, 10, &d), 2);
  ASSERT_EQ(d.apres, 2);
}

TEST(Echelle, TableAndRuleNames) {
  EXPECT_EQ(marches::kTable[2][0], 1080);
  EXPECT_EQ(marches::kTable[4][11], 15);
  EXPECT_STREQ(marches::nomRegle(marches::kLatence), "latence au-dessus du minimum");
  EXPECT_STREQ(marches::nomRegle(6), "le telephone ne tient pas");
  EXPECT_STREQ(marches::nomRegle(7), "?");
  EXPECT_EQ(marches::lignesDe(3, k1080a30), 720);
  EXPECT_EQ(marches::cadenceDe(0, k1440a60), 60);
  EXPECT_EQ(marches::cadenceDe(1, k1440a60), 30);
}

TEST(Echelle, EquivalentStepsAt1080And30) {
  Echelle e;
  ASSERT_EQ(e.marche(), 1);
  // Steps 0, 1 and 2 are all 1080 lines at 30 fps: the canonical step is 0,
  // nothing to move up to however long the link is clean.
  for (int i = 0; i < 40; ++i) {
    const Decision d = e.observer(saine(), k1080a30);
    ASSERT_EQ(d.apres, 1);
  }
  EXPECT_EQ(e.statistiques().secondesPourMonter, 0);
  EXPECT_FALSE(e.promotionBloquee());
  // A move down skips the equivalent step 2 and goes to 720 lines.
  Decision d;
  ASSERT_EQ(jusquAuChangement(e, avecRtt(130), k1080a30, 5, &d), 2);
  EXPECT_EQ(d.avant, 1);
  EXPECT_EQ(d.apres, 3);
  EXPECT_EQ(d.regle, marches::kLatence);
  EXPECT_EQ(d.lignes, 720);
  EXPECT_EQ(d.cadence, 30);
}

TEST(Echelle, LatencyMovesDownOnceThenLocksFiveSeconds) {
  Echelle e;
  e.observer(saine(), k1440a30);  // the round-trip minimum: 50 ms
  std::vector<int> marches;
  std::vector<std::uint8_t> regles;
  for (int i = 0; i < 9; ++i) {
    const Decision d = e.observer(avecRtt(130), k1440a30);  // excess 80 ms
    marches.push_back(d.apres);
    regles.push_back(d.regle);
  }
  // Three excesses move down; the next three are within 5 s of the move; the
  // fifth second after it moves again.
  EXPECT_EQ(marches, (std::vector<int>{1, 1, 2, 2, 2, 2, 2, 3, 3}));
  EXPECT_EQ(regles[2], marches::kLatence);
  EXPECT_EQ(regles[7], marches::kLatence);
  EXPECT_EQ(e.statistiques().exces, 80);
  EXPECT_EQ(e.statistiques().allerRetourMin, 50);
  EXPECT_TRUE(e.aChangeDeMarche());
  // An excess of 79 ms is not enough.
  Echelle f;
  f.observer(saine(), k1440a30);
  EXPECT_EQ(jusquAuChangement(f, avecRtt(129), k1440a30, 10), -1);
}

TEST(Echelle, LossAfterRepairNeedsTwoLossySeconds) {
  struct Cas {
    std::vector<int> pertes;  // lost images per 30-image second
    bool descend;
  };
  const Cas cas[] = {
      {{3, 3, 0}, true},   // 6 of 90: 6.7 % over three seconds, two with loss
      {{0, 3, 2}, true},   // 5 of 90: 5.6 %
      {{0, 0, 6}, false},  // only one second with loss
      {{0, 2, 2}, false},  // 4 of 90: 4.4 %
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << c.pertes[0] << "," << c.pertes[1] << "," << c.pertes[2]);
    Echelle e;
    Decision d;
    for (int p : c.pertes) d = e.observer(avecPertes(p), k1440a30);
    EXPECT_EQ(d.apres, c.descend ? 2 : 1);
    if (c.descend) {
      EXPECT_EQ(d.regle, marches::kPerteApresReparation);
    }
    const marches::Statistiques& st = e.statistiques();
    EXPECT_EQ(st.secondes, 3);
    EXPECT_EQ(st.images, 90);
    EXPECT_EQ(st.perteLienMoyenne, 0);
  }
}

TEST(Echelle, ASecondWithoutImagesLeavesAGapOutOfTheWindows) {
  for (bool trou : {false, true}) {
    SCOPED_TRACE(trou);
    Echelle e;
    e.observer(avecPertes(3), k1440a30);
    if (trou) e.observer(saine(0), k1440a30);
    const Decision a = e.observer(avecPertes(3), k1440a30);
    const Decision b = e.observer(saine(), k1440a30);
    const Decision c = e.observer(saine(), k1440a30);
    // Without the gap, two lossy seconds in a valid window move down; with
    // it, the entry after the gap does not count.
    const bool descendu = a.apres == 2 || b.apres == 2 || c.apres == 2;
    EXPECT_EQ(descendu, !trou);
  }
}

TEST(Echelle, UnconfirmedRecoveryImages) {
  for (int perduesNonConfirme : {1, 2}) {
    SCOPED_TRACE(perduesNonConfirme);
    Echelle e;
    Decision d;
    for (int i = 1; i <= 4; ++i) {
      Seconde s = saine();
      s.nonConfirmeMs = 1000 * i;
      s.perdues = i <= perduesNonConfirme ? 1 : 0;
      d = e.observer(s, k1440a30);
    }
    EXPECT_EQ(d.apres, perduesNonConfirme > 1 ? 2 : 1);
    if (perduesNonConfirme > 1) {
      EXPECT_EQ(d.regle, marches::kRepriseNonRecue);
    }
  }
  // A confirmation in between resets the count of lost images.
  Echelle e;
  Decision d;
  const std::int64_t non[] = {1000, 0, 3000, 4000};
  for (int i = 0; i < 4; ++i) {
    Seconde s = saine();
    s.nonConfirmeMs = non[i];
    s.perdues = i < 2 ? 1 : 0;
    d = e.observer(s, k1440a30);
  }
  EXPECT_EQ(d.apres, 1);
}

TEST(Echelle, PromotionFromStep2NeedsTwelveCleanSeconds) {
  Echelle e;
  versMarche2(e);
  Decision d;
  EXPECT_EQ(jusquAuChangement(e, saine(), k1440a30, 30, &d), 11);  // the 12th entry
  EXPECT_EQ(d.apres, 1);
  EXPECT_EQ(d.regle, marches::kLienSain);
  EXPECT_FALSE(e.promotionBloquee());
}

TEST(Echelle, OneBadSecondBlocksPromotion) {
  struct Cas {
    const char* nom;
    Seconde mauvaise;
  };
  Seconde perte = avecPertes(2, 10);  // 2 of 120 images: above 1 %
  Seconde latence = avecRtt(95);      // excess 45 ms: a latency second
  Seconde nonConfirme = saine(10);
  nonConfirme.nonConfirmeMs = 2000;
  Seconde lien = saine(20);
  lien.perteLien = 100;               // 100 % x 20 of 130 images: above 10 %
  const Cas cas[] = {{"perte", perte}, {"latence", latence}, {"non confirme", nonConfirme},
                     {"lien", lien}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Echelle e;
    versMarche2(e);
    const int latences = std::string(c.nom) == "latence" ? 3 : 1;
    for (int i = 0; i < latences; ++i) ASSERT_EQ(e.observer(c.mauvaise, k1440a30).apres, 2);
    // Twelve entries with the bad ones among them: blocked.
    int i = latences;
    for (; i < 12; ++i) ASSERT_EQ(e.observer(saine(10), k1440a30).apres, 2);
    EXPECT_TRUE(e.promotionBloquee());
    // As soon as the twelve newest no longer hold what blocked (one bad
    // second, or a third latency second), it moves up.
    Decision d;
    EXPECT_EQ(jusquAuChangement(e, saine(10), k1440a30, 20, &d), 0);
    EXPECT_EQ(d.regle, marches::kLienSain);
  }
  // Two latency seconds are tolerated.
  Echelle e;
  versMarche2(e);
  e.observer(avecRtt(95), k1440a30);
  e.observer(avecRtt(95), k1440a30);
  EXPECT_EQ(jusquAuChangement(e, saine(), k1440a30, 20), 9);
}

TEST(Echelle, QuickRelapseDoublesTheMultiplierUpToFour) {
  Echelle e;
  versMarche2(e);
  const int attendus[] = {12, 24, 48, 48};
  const int multiplicateurs[] = {2, 4, 4, 4};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    e.observer(saine(), k1440a30);
    EXPECT_EQ(e.statistiques().secondesPourMonter, attendus[k]);
    ASSERT_EQ(jusquAuChangement(e, saine(), k1440a30, 100), attendus[k] - 2);
    ASSERT_EQ(e.marche(), 1);
    // Latency again within 11 s of the move up: back down, and the step
    // moved away from costs twice as long to reach next time.
    Decision d;
    ASSERT_EQ(jusquAuChangement(e, avecRtt(130), k1440a30, 10, &d), 2);
    ASSERT_EQ(d.apres, 2);
    EXPECT_EQ(e.multiplicateur(1), multiplicateurs[k]);
  }
  // A move down long after the move up leaves the multiplier alone.
  Echelle f;
  versMarche2(f);
  ASSERT_EQ(jusquAuChangement(f, saine(), k1440a30, 30), 11);
  for (int i = 0; i < 11; ++i) f.observer(saine(), k1440a30);
  ASSERT_EQ(jusquAuChangement(f, avecRtt(130), k1440a30, 10), 2);
  EXPECT_EQ(f.multiplicateur(1), 1);
}

TEST(Echelle, AtSixtyFpsThePcRuleOnlyLowersTheFrameRate) {
  Echelle e;
  // Step 1 (1440 at 30) moves up to step 0 (1440 at 60) after ten seconds
  // with PC margin and a phone that keeps up.
  Decision d;
  ASSERT_EQ(jusquAuChangement(e, saine(), k1440a60, 20, &d), 9);
  EXPECT_EQ(d.apres, 0);
  EXPECT_EQ(d.cadence, 60);
  EXPECT_FALSE(e.reseauAQuitteZero());
  // Three short PC seconds: back to step 1 with the PC rule, and the network
  // did not take it there.
  ASSERT_EQ(jusquAuChangement(e, pcCourt(60), k1440a60, 10, &d), 2);
  EXPECT_EQ(d.apres, 1);
  EXPECT_EQ(d.regle, marches::kPcNeTientPas);
  EXPECT_FALSE(e.reseauAQuitteZero());
  // From step 1 the PC rule would lower the lines: it never does.
  EXPECT_EQ(jusquAuChangement(e, pcCourt(30), k1440a60, 20), -1);
  EXPECT_GT(e.secondesTenuesPc(), 0u);
  // A PC above 33 frames a second with an encoder below 90 % is not short.
  Echelle f;
  ASSERT_EQ(jusquAuChangement(f, saine(), k1440a60, 20), 9);
  Seconde s = saine();
  s.pc.cadence = 60;
  s.pc.images = 40;
  s.pc.encodageUs = 800000;
  s.pc.enRetard = 30;
  EXPECT_EQ(jusquAuChangement(f, s, k1440a60, 10), -1);
}

TEST(Echelle, PromotionFromStep1NeedsPcMarginAndAPhoneThatKeepsUp) {
  Seconde occupe = saine();
  occupe.pc.encodageUs = 450000;  // above 40 % of the time
  Seconde telephone = saine();
  telephone.retardsTelephone = 1;  // one late frame a second: 2 in the window
  for (const Seconde& s : {occupe, telephone}) {
    Echelle e;
    EXPECT_EQ(jusquAuChangement(e, s, k1440a60, 30), -1);
    EXPECT_TRUE(e.promotionBloquee());
  }
}

TEST(Echelle, NetworkLeavingStepZeroAndThePhoneRule) {
  Echelle e;
  ASSERT_EQ(jusquAuChangement(e, saine(), k1440a60, 20), 9);
  e.observer(saine(), k1440a60);
  Decision d;
  ASSERT_EQ(jusquAuChangement(e, avecRtt(130), k1440a60, 10, &d), 2);
  EXPECT_EQ(d.apres, 1);
  EXPECT_TRUE(e.reseauAQuitteZero());
  EXPECT_TRUE(e.maintienReseau());
  // The network hold lasts four quiet seconds after its rule goes away.
  for (int i = 0; i < 4; ++i) {
    e.observer(saine(), k1440a60);
    EXPECT_TRUE(e.maintienReseau());
  }
  e.observer(saine(), k1440a60);
  EXPECT_FALSE(e.maintienReseau());
  // Moving back up to step 0 clears the flag.
  ASSERT_GE(jusquAuChangement(e, saine(), k1440a60, 60, &d), 0);
  EXPECT_EQ(d.apres, 0);
  EXPECT_FALSE(e.reseauAQuitteZero());

  // A phone late on 10 % of its frames in two of three seconds.
  Echelle f;
  ASSERT_EQ(jusquAuChangement(f, saine(), k1440a60, 20), 9);
  Seconde tard = saine();
  tard.retardsTelephone = 5;
  ASSERT_EQ(jusquAuChangement(f, tard, k1440a60, 10, &d), 2);
  EXPECT_EQ(d.regle, marches::kTelephoneNeTientPas);
}

TEST(Echelle, ATierChangeRestartsTheHistory) {
  Echelle e;
  versMarche2(e);
  for (int i = 0; i < 10; ++i) e.observer(saine(), k1440a30);
  Seconde s = saine();
  s.palierChange = true;
  e.observer(s, k1440a30);
  EXPECT_EQ(e.statistiques().historique, 1);
  // Twelve fresh entries from the tier change on.
  EXPECT_EQ(jusquAuChangement(e, saine(), k1440a30, 30), 10);
}

TEST(Echelle, AtStep4NothingMovesDownAndANetworkRuleStopsTheRise) {
  Echelle e;
  e.observer(saine(), k1440a30);
  // 1 -> 2 -> 3 -> 4 with the latency rule, five seconds apart.
  for (int i = 0; i < 20 && e.marche() < 4; ++i) e.observer(avecRtt(130), k1440a30);
  ASSERT_EQ(e.marche(), 4);
  // (Within the 30-second round-trip window, so the excess stays.)
  EXPECT_EQ(jusquAuChangement(e, avecRtt(130), k1440a30, 10), -1);
  EXPECT_GT(e.secondesTenuesReseau(), 0u);
  // Once the minimum itself rises to 130 ms the excess is gone: clean again.
  EXPECT_GE(jusquAuChangement(e, avecRtt(130), k1440a30, 60), 0);
}

}  // namespace

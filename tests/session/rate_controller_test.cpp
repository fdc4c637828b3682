#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "session/rate_controller.h"

namespace {

using regulation::RapportDebit;

RapportDebit rapport(std::int32_t rtt = 50, std::int32_t perteLien = 0, std::int32_t perdues = 0,
                     std::int32_t images = 30) {
  RapportDebit r;
  r.perteLienPct = perteLien;
  r.allerRetourMs = rtt;
  r.images = images;
  r.perduesApresReparation = perdues;
  r.imagesTelephone = images;
  return r;
}

// One controller and a simulated clock; each turn is one second in which the
// PC encodes every slot at a given cost and the phone sends at most one report.
struct Banc {
  RateController rc;
  std::int64_t maintenantUs = 5000000000;
  std::int64_t coutUs = 5000;
  std::int32_t imagesParTour = -1;  // -1: as many as the frame rate

  ResultatTour tour(std::optional<RapportDebit> r, std::int64_t nonConfirmeMs = 0,
                    std::int32_t exemplaires = 1) {
    std::lock_guard<std::mutex> g(rc.verrou());
    if (r) rc.noterRapport(*r);
    const int n = imagesParTour >= 0 ? imagesParTour : rc.cadence();
    for (int i = 0; i < n; ++i) rc.noterSoumission(coutUs, true, true);
    maintenantUs += 1000000;
    return rc.unTour(nonConfirmeMs, exemplaires, maintenantUs);
  }
  std::vector<std::int32_t> debits(std::optional<RapportDebit> r, int tours) {
    std::vector<std::int32_t> v;
    for (int i = 0; i < tours; ++i) v.push_back(tour(r).debit);
    return v;
  }
  void silence(int tours) {
    for (int i = 0; i < tours; ++i) tour(std::nullopt);
  }
  std::int32_t debit() {
    std::lock_guard<std::mutex> g(rc.verrou());
    return rc.debit();
  }
  std::int32_t cadencePossible() {
    std::lock_guard<std::mutex> g(rc.verrou());
    return rc.cadencePossible();
  }
  void annoncer(std::int32_t lignes, std::int64_t pixels) {
    std::lock_guard<std::mutex> g(rc.verrou());
    rc.annoncerTelephone(lignes, pixels);
  }
};

constexpr std::int64_t k1080a60 = 1920LL * 1080 * 60;

TEST(Regulation, HeightAndRateFigures) {
  regulation::Situation s;
  EXPECT_EQ(s.h30(), 1080);
  EXPECT_EQ(s.m30(), 1080);
  EXPECT_EQ(s.nominal(1080), 3006);
  EXPECT_EQ(regulation::debitA(60, 3006), 4509);
  EXPECT_EQ(regulation::debitA(30, 3006), 3006);
  EXPECT_EQ(regulation::debitA(15, 3006), 1503);
  s.pixelsParSeconde = 31104000;
  EXPECT_EQ(s.h30(), 763);
  EXPECT_EQ(s.m30(), 762);
  s.pixelsParSeconde = 0;
  EXPECT_EQ(s.h30(), 0);
  EXPECT_EQ(s.m30(), 2);
  // Absurd display sizes stay in range.
  s = {2000000000, 1, INT64_MAX};
  EXPECT_GE(s.h30(), 0);
  EXPECT_GT(s.nominal(100000), 0);
}

TEST(RateController, InitialHeightAndThePhonesAnnouncement) {
  Banc b;
  {
    std::lock_guard<std::mutex> g(b.rc.verrou());
    EXPECT_EQ(b.rc.hauteurVoulue(), 1080);
    EXPECT_EQ(b.rc.debit(), 5000);
    EXPECT_EQ(b.rc.cadence(), 30);
    EXPECT_EQ(b.rc.annoncerTelephone(1080, 31104000), 762);
    EXPECT_EQ(b.rc.hauteur(), 762);
  }
  EXPECT_EQ(b.rc.hauteurPourChaine(false), 762);
  EXPECT_EQ(b.rc.hauteurPourChaine(true), 720);  // the software tier starts at 720
}

TEST(RateController, HeightRulesTakeEveryLimit) {
  struct Cas {
    const char* nom;
    std::int32_t w, h, lignes, plafondChaine, tropGrand;
    std::int32_t voulue, materiel, logiciel;
  };
  const Cas cas[] = {
      {"defaut", 1920, 1080, 1080, 100000, 100000, 1080, 1080, 720},
      {"ecran", 1280, 720, 1080, 100000, 100000, 720, 720, 720},
      {"telephone", 1920, 1080, 600, 100000, 100000, 600, 600, 600},
      // The chain's own cap bounds the wanted height, not the offer to a chain.
      {"chaine", 1920, 1080, 1080, 700, 100000, 700, 1080, 720},
      {"trop grand", 1920, 1080, 1080, 100000, 540, 540, 540, 540},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    RateController rc;
    {
      std::lock_guard<std::mutex> g(rc.verrou());
      rc.definirAffichage(c.w, c.h);
      rc.annoncerTelephone(c.lignes, 62208000);
      rc.definirRetenueChaine(c.plafondChaine, false);
      rc.definirPlafondTropGrand(c.tropGrand);
      EXPECT_EQ(rc.hauteurVoulue(), std::min(c.voulue, regulation::Situation{c.w, c.h, 62208000}.m30()));
    }
    EXPECT_EQ(rc.hauteurPourChaine(false), std::min(c.materiel, regulation::Situation{c.w, c.h, 62208000}.m30()));
    EXPECT_EQ(rc.hauteurPourChaine(true), std::min(c.logiciel, regulation::Situation{c.w, c.h, 62208000}.m30()));
  }
}

TEST(RateController, SixtyFpsTestAndStart) {
  struct Cas {
    std::int64_t rafraichissementMHz;
    bool refusee;
    std::int32_t cadence;
  };
  const Cas cas[] = {
      {0, false, 60},      {50000, false, 30},  {58999, false, 30},
      {59000, false, 60},  {144000, false, 60}, {60000, true, 30},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.rafraichissementMHz);
    Banc b;
    b.annoncer(1080, k1080a60);
    {
      std::lock_guard<std::mutex> g(b.rc.verrou());
      b.rc.definirRafraichissement(c.rafraichissementMHz);
      b.rc.definirRetenueChaine(100000, c.refusee);
    }
    EXPECT_EQ(b.cadencePossible(), c.cadence);
    EXPECT_EQ(b.rc.demarrage(), c.cadence == 60);
  }
  // The phone's pixel rate must carry the lines at 60 fps.
  Banc b;
  EXPECT_EQ(b.cadencePossible(), 30);
  EXPECT_FALSE(b.rc.demarrage());
  // The software tier limits the lines to 720 without having measured 60 fps.
  b.annoncer(1080, k1080a60);
  {
    std::lock_guard<std::mutex> g(b.rc.verrou());
    b.rc.definirChaineLogicielle(true);
  }
  EXPECT_EQ(b.cadencePossible(), 30);
  EXPECT_FALSE(b.rc.demarrage());
}

TEST(RateController, LatencyCuts) {
  Banc b;
  // A first round trip sets the minimum; an excess of 70 ms twice cuts 15 %
  // twice; 160 ms twice cuts 15 % then 40 %.
  const std::int32_t rtts[] = {50, 120, 120, 210, 210};
  std::vector<std::int32_t> debits;
  for (std::int32_t rtt : rtts) debits.push_back(b.tour(rapport(rtt)).debit);
  EXPECT_EQ(debits, (std::vector<std::int32_t>{5000, 4250, 3612, 3070, 1842}));
}

TEST(RateController, SilenceHalvesEveryThirdTurn) {
  Banc b;
  std::vector<std::int32_t> debits;
  for (int i = 0; i < 6; ++i) debits.push_back(b.tour(std::nullopt).debit);
  EXPECT_EQ(debits, (std::vector<std::int32_t>{5000, 5000, 2500, 2500, 2500, 1250}));
  // A report restarts the count.
  b.silence(2);
  b.tour(rapport());
  b.silence(2);
  EXPECT_EQ(b.debit(), 1250);
  b.silence(1);
  EXPECT_EQ(b.debit(), 625);
  b.silence(3);
  EXPECT_EQ(b.debit(), 400);  // 801 or less becomes 400
}

TEST(RateController, CleanReportsRaiseBy800ThenByAQuarterUpToTheCap) {
  Banc b;
  b.silence(12);  // 5000 -> 400
  ASSERT_EQ(b.debit(), 400);
  b.debits(rapport(), 4);  // 1200, 2000
  b.silence(3);            // 1000
  ASSERT_EQ(b.debit(), 1000);
  // The cap at 1080 lines and 30 fps is 2 x 3006.
  EXPECT_EQ(b.debits(rapport(), 14),
            (std::vector<std::int32_t>{1000, 1800, 1800, 2600, 2600, 3400, 3400, 4250, 4250, 5312,
                                       5312, 6012, 6012, 6012}));
  // Link loss of 10 % or more stops the rises; two copies allow up to 25 %.
  Banc c;
  c.silence(12);
  EXPECT_EQ(c.debits(rapport(50, 10), 4), (std::vector<std::int32_t>{400, 400, 400, 400}));
  for (int i = 0; i < 2; ++i) c.tour(rapport(50, 20), 0, 2);
  EXPECT_EQ(c.debit(), 1200);
}

TEST(RateController, FifteenPercentCutFloorsAt400) {
  Banc b;
  b.silence(3);                   // 2500
  b.debits(rapport(), 2);         // 3300
  b.tour(rapport(50));            // the round-trip minimum is 50 already
  b.tour(rapport(120));           // excess 70: 2805
  ASSERT_EQ(b.debit(), 2805);
  b.debits(rapport(), 2);         // 3605
  b.silence(9);                   // 1802, 901, 450
  ASSERT_EQ(b.debit(), 450);
  EXPECT_EQ(b.tour(rapport(120)).debit, 400);  // not 382
}

TEST(RateController, LossAfterRepairCutsTowardsTheNominalRate) {
  Banc b;
  // One image in 30 lost after repair: above 1.9 % for the rate, below the
  // ladder's 5 %.
  EXPECT_EQ(b.debits(rapport(50, 0, 1), 11),
            (std::vector<std::int32_t>{5000, 6012, 5410, 4869, 4382, 3943, 3548, 3193, 3006,
                                       3006, 3006}));
}

TEST(RateController, FrameRateUpAndDown) {
  Banc b;
  b.annoncer(1080, k1080a60);
  b.silence(6);  // 1250
  ASSERT_EQ(b.debit(), 1250);
  // Exactly 10 % link loss: no rises, but the ladder may still move up from
  // step 1 (1080 at 30) to step 0 (1080 at 60) after ten seconds.
  std::vector<ResultatTour> tours;
  for (int i = 0; i < 10; ++i) tours.push_back(b.tour(rapport(50, 10)));
  for (int i = 0; i < 9; ++i) ASSERT_EQ(tours[static_cast<std::size_t>(i)].debit, 1250);
  const ResultatTour& monte = tours.back();
  EXPECT_EQ(monte.decision.avant, 1);
  EXPECT_EQ(monte.decision.apres, 0);
  EXPECT_EQ(monte.cadence, 60);
  EXPECT_EQ(monte.debit, 4509);  // at least 1.5 x nominal(1080)
  EXPECT_TRUE(monte.change);
  EXPECT_FALSE(monte.hauteurChangee);
  EXPECT_FALSE(b.rc.demarrage());  // the ladder has changed step

  // Clean reports at 60 fps rise to the cap of 2 x 4509.
  for (int i = 0; i < 10; ++i) b.tour(rapport());
  EXPECT_EQ(b.debit(), 9018);

  // The PC falls behind at 60 fps: the tier lowers the lines and the ladder
  // the frame rate in the same turn; the bitrate follows both.
  b.coutUs = 24000;
  b.imagesParTour = 40;
  ResultatTour t;
  for (int i = 0; i < 3; ++i) t = b.tour(rapport());
  EXPECT_EQ(t.palier.evenement, palier_pc::kAbaissee);
  EXPECT_EQ(t.decision.regle, marches::kPcNeTientPas);
  EXPECT_EQ(t.cadence, 30);
  EXPECT_EQ(t.hauteur, 720);
  EXPECT_TRUE(t.hauteurChangee);
  EXPECT_EQ(t.debit, 2004);  // capped at 2 x 2004 at 720 lines, then halved
}

TEST(RateController, SubmissionAccounting) {
  RateController rc;
  std::lock_guard<std::mutex> g(rc.verrou());
  rc.noterSoumission(29999, true, true);   // 89.997 % of the 30-fps period
  rc.noterSoumission(30000, true, true);   // 90 %: late
  rc.noterSoumission(1000, false, true);   // the encoder refused an image: late
  rc.noterSoumission(5000, false, false);  // refused without an image: only counted
  rc.noterSoumission(2500000, true, true); // into the last bucket
  const regulation::CumulsEncodeur& c = rc.cumuls();
  EXPECT_EQ(c.soumissions, 4u);
  EXPECT_EQ(c.enRetard, 2u + 1u);
  EXPECT_EQ(c.refuseesSansImage, 1u);
  EXPECT_EQ(c.encodageUs, 29999u + 30000u + 1000u + 2500000u);
  EXPECT_EQ(c.durees[29], 1u);
  EXPECT_EQ(c.durees[30], 1u);
  EXPECT_EQ(c.durees[1], 1u);
  EXPECT_EQ(c.durees[1000], 1u);
  const ResultatTour t = rc.unTour(0, 1, 1000000);
  EXPECT_EQ(t.mesure.images, 4);
  EXPECT_EQ(t.mesure.enRetard, 3);
  EXPECT_EQ(t.mesure.ecouleUs, 0);  // no previous turn
  EXPECT_EQ(rc.unTour(0, 1, 2000000).mesure.ecouleUs, 1000000);
}

// Empty slots followed by a frame whose update count shows refreshes that the
// empty slots missed: belied slots, the mark of a PC that cannot keep up.
void secondeDementie(RateController& rc, std::int64_t& t, int dementis) {
  const std::int64_t p = 16666;
  for (int i = 0; i < 30; ++i) {
    if (i < dementis) {
      rc.noterCreneauVide(t, 33333);
      t += 33333;
      rc.noterImage(t, 3, p, t);  // 3 updates where 2 were expected
    } else {
      t += 33333;
      rc.noterImage(t, 2, p, t);
    }
    rc.noterSoumission(5000, true, true);
  }
}

TEST(RateController, StruggleDetectorStartsAndEnds) {
  RateController rc;
  std::lock_guard<std::mutex> g(rc.verrou());
  std::int64_t t = 1000000;
  rc.noterImage(t, 1, 16666, t);
  std::vector<std::uint8_t> evenements;
  for (int s = 0; s < 3; ++s) {
    secondeDementie(rc, t, 10);
    evenements.push_back(rc.unTour(0, 1, t).evenementDifficulte);
  }
  // 30 belied slots over three seconds at 30 fps.
  EXPECT_EQ(evenements, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_TRUE(rc.enDifficulte());
  EXPECT_EQ(rc.cumuls().dementis, 30u);
  EXPECT_EQ(rc.cumuls().imagesApresVides, 30u);
  EXPECT_EQ(rc.cumuls().misesAJourEnTrop, 30u);
  EXPECT_EQ(rc.cumuls().enTrop[1], 30u);
  // Four belied slots a second (30 < 10 x 4) keep it; three or fewer calm it.
  secondeDementie(rc, t, 4);
  EXPECT_EQ(rc.unTour(0, 1, t).evenementDifficulte, 0);
  ResultatTour r;
  int tours = 0;
  do {
    secondeDementie(rc, t, 3);
    r = rc.unTour(0, 1, t);
    ++tours;
  } while (r.evenementDifficulte == 0 && tours < 40);
  EXPECT_EQ(r.evenementDifficulte, 2);
  EXPECT_EQ(tours, 15);
  EXPECT_EQ(r.secondesDifficulte, 1 + 1 + 14);
  EXPECT_FALSE(rc.enDifficulte());
}

TEST(RateController, EmptySlotsThatCannotBeJudged) {
  RateController rc;
  std::lock_guard<std::mutex> g(rc.verrou());
  // No previous presentation: not judged.
  rc.noterCreneauVide(1000000, 33333);
  rc.noterImage(1100000, 5, 16666, 1100000);
  EXPECT_EQ(rc.cumuls().videsNonJuges, 1u);
  // Presentations closer than the refresh period: update counts mean nothing.
  rc.noterImage(1105000, 1, 16666, 1105000);
  rc.noterCreneauVide(1200000, 33333);
  rc.noterImage(1300000, 9, 16666, 1300000);
  EXPECT_EQ(rc.cumuls().videsNonJuges, 2u);
  EXPECT_EQ(rc.cumuls().dementis, 0u);
  // After the capture is rebuilt the tracking starts over.
  rc.captureReconstruite();
  rc.noterImage(2000000, 1, 16666, 2000000);
  rc.noterCreneauVide(2000000, 33333);
  // 100 ms after the empty slot ended: 2 + 66667 / 16666 = 6 expected.
  rc.noterImage(2100000, 9, 16666, 2100000);
  EXPECT_EQ(rc.cumuls().misesAJourEnTrop, 3u);
  EXPECT_EQ(rc.cumuls().dementis, 1u);  // no more than the empty slots
  // A presentation time of 0 is no frame at all.
  rc.noterCreneauVide(2200000, 33333);
  rc.noterImage(0, 50, 16666, 2300000);
  EXPECT_EQ(rc.cumuls().imagesApresVides, 3u);
  EXPECT_EQ(rc.cumuls().videsNonJuges, 2u);
}

TEST(RateController, ReportSumsAndTooBigCap) {
  Banc b;
  {
    std::lock_guard<std::mutex> g(b.rc.verrou());
    b.rc.noterRapport(rapport(80, 20, 1, 10));
    b.rc.noterRapport(rapport(0, 5, 0, 30));    // no round trip
    b.rc.noterRapport(rapport(60, 0, 2, 0));
  }
  const ResultatTour t = b.tour(std::nullopt);
  EXPECT_EQ(t.statistiques.allerRetour, 60);
  EXPECT_EQ(t.statistiques.images, 40);
  EXPECT_EQ(t.statistiques.perdues, 3);
  EXPECT_EQ(t.statistiques.perteLienMoyenne, (20 * 10 + 5 * 30) / 40);
  EXPECT_TRUE(t.reel);
  EXPECT_FALSE(t.change);
  {
    std::lock_guard<std::mutex> g(b.rc.verrou());
    b.rc.definirPlafondTropGrand(540);
  }
  const ResultatTour u = b.tour(rapport());
  EXPECT_EQ(u.hauteur, 540);
  EXPECT_TRUE(u.hauteurChangee);
  EXPECT_TRUE(u.change);
  EXPECT_EQ(u.statistiques.allerRetour, 50);  // the sums were reset
}

}  // namespace

namespace {

TEST(RateController, TheStepsLineCapBoundsEveryHeight) {
  Banc b;
  b.tour(rapport(50));
  ResultatTour t;
  for (int i = 0; i < 3; ++i) t = b.tour(rapport(130));
  // Steps 0 to 2 are all 1080 lines at 30 fps here: latency goes to step 3.
  ASSERT_EQ(t.decision.apres, 3);
  EXPECT_EQ(t.decision.regle, marches::kLatence);
  EXPECT_EQ(t.hauteur, 720);
  EXPECT_TRUE(t.hauteurChangee);
  EXPECT_EQ(b.rc.hauteurPourChaine(false), 720);
  EXPECT_EQ(b.rc.hauteurPourChaine(true), 720);
  {
    std::lock_guard<std::mutex> g(b.rc.verrou());
    EXPECT_EQ(b.rc.hauteurVoulue(), 720);
    b.rc.definirPlafondTropGrand(600);
    EXPECT_EQ(b.rc.hauteurVoulue(), 600);
  }
  EXPECT_EQ(b.rc.hauteurPourChaine(false), 600);
}

TEST(RateController, RecordWithoutATurnAndAHugeDisplay) {
  RateController rc;
  std::lock_guard<std::mutex> g(rc.verrou());
  const ResultatTour r = rc.sansTour();
  EXPECT_FALSE(r.reel);
  EXPECT_FALSE(r.change);
  EXPECT_EQ(r.debit, 5000);
  EXPECT_EQ(r.cadence, 30);
  EXPECT_EQ(r.hauteur, 1080);
  // A display and phone whose nominal rates do not fit 32 bits: the caps
  // still hold.
  rc.definirAffichage(2000000000, 100000);
  rc.annoncerTelephone(100000, INT64_MAX);
  rc.noterRapport(rapport());
  const ResultatTour t = rc.unTour(0, 1, 1000000);
  EXPECT_LE(t.debit, regulation::kDebitMax);
  EXPECT_GE(t.debit, regulation::kDebitMin);
}

TEST(RateController, AFloodOfReportsSaturatesTheSums) {
  Banc b;
  {
    std::lock_guard<std::mutex> g(b.rc.verrou());
    for (int i = 0; i < 100000; ++i) b.rc.noterRapport(rapport(50, 100, 254, 254));
  }
  const ResultatTour t = b.tour(std::nullopt);
  EXPECT_EQ(t.statistiques.images, 1 << 24);
  EXPECT_EQ(t.statistiques.perteLienMoyenne, 100);
}

}  // namespace

// The pointer model driving the real injector over the recording stand-in.
#include <gtest/gtest.h>

#include "banc_pointeur_linux.h"

namespace {

using test::ordre;
using V = std::vector<std::string>;
using pointeur::Ecran;

// Screen 2 lies to the left of screen 1 and starts 200 pixels higher, so desktop coordinates can
// be negative. Together the two span 3200 by 1280 pixels from -1280, -200.
const std::vector<Ecran> kDeux = {{1, 0, 0, 1920, 1080}, {2, -1280, -200, 1280, 1024}};

// The second window starts with order 7, which the first one already played. It is counted as
// received twice and adds no journal line, which leaves five orders applied: 5, 6 and 7, then 8
// and 9.
TEST(ModelePointeur, RepeatedWindowPlaysOnlyTheNewOrders) {
  test::BancPointeur b;
  const pointeur::Ordre f1[] = {ordre(5, 1, 1, 10, 10), ordre(6, 1, 1, 11, 10),
                                ordre(7, 1, 1, 12, 10)};
  const pointeur::Ordre f2[] = {ordre(7, 1, 1, 12, 10), ordre(8, 1, 1, 13, 10),
                                ordre(9, 1, 1, 14, 10)};
  b.ptr.appliquerFenetre(f1, 3);
  b.poste.vider();
  b.ptr.appliquerFenetre(f2, 3);
  // The s line carries the position scaled to 65536 steps and taken at the middle of the pixel:
  // (13 * 65536 + 32768) / 1920 gives 460, and (10 * 65536 + 32768) / 1080 gives 637. The p line
  // keeps plain pixels.
  EXPECT_EQ(b.journal(), (V{"s c001 460 637 0", "p 13 10", "s c001 494 637 0", "p 14 10"}));
  EXPECT_EQ(b.ptr.releve().recusDeuxFois(), 1u);
  EXPECT_EQ(b.ptr.releve().appliques(), 5u);
  // Wrap: 65535 then 0.
  test::BancPointeur w;
  // Order 0 counts as newer than 65535, so it plays and returns 0. When 65535 comes back it is a
  // known number and returns 1, the answer for an ignored order.
  EXPECT_EQ(w.ptr.jouer(ordre(65535, 1)), 0);
  EXPECT_EQ(w.ptr.jouer(ordre(0, 1)), 0);
  EXPECT_EQ(w.ptr.jouer(ordre(65535, 1)), 1);
}

TEST(ModelePointeur, AbsoluteOrdersOnScreensWithNegativeOrigins) {
  test::BancPointeur b(kDeux);
  // The scaled coordinates are measured from the origin of the whole desktop, so these metrics
  // must agree with kDeux. Pixel -1 is column 1279 of 3200: (1279 * 65536 + 32768) / 3200 gives
  // 26204.
  b.poste.metriques[souris::kXVirtuel] = -1280;
  b.poste.metriques[souris::kYVirtuel] = -200;
  b.poste.metriques[souris::kCxVirtuel] = 3200;
  b.poste.metriques[souris::kCyVirtuel] = 1280;
  b.ptr.jouer(ordre(1, 1, 2, 0, 0));       // top-left of screen 2
  // The clamp works inside the named screen: -1280 + 1279 is -1 and -200 + 1023 is 823.
  b.ptr.jouer(ordre(2, 1, 2, 9999, 9999));  // clamped to its last pixel
  b.ptr.jouer(ordre(3, 1, 7, 5, 6));       // unknown screen: the current one
  EXPECT_EQ(b.journal(), (V{"s c001 10 25 0", "p -1280 -200", "s c001 26204 52403 0", "p -1 823",
                            "s c001 26327 10572 0", "p 5 6"}));
  // Buttons above 2 are refused for the natures that use them.
  EXPECT_EQ(b.ptr.jouer(ordre(4, 2, 1, 0, 0, 3)), 1);
  EXPECT_EQ(b.ptr.jouer(ordre(5, 1, 1, 0, 0, 3)), 0);
}

// The last two arguments of an order are running totals, not steps, and the motion is the
// difference from the previous total. Totals 10, -5 then 20, -5 therefore mean a second step of
// 10, 0. The base the step is added to depends on where the cursor is found.
TEST(ModelePointeur, RelativeMotionBecomesPlacement) {
  test::BancPointeur b(kDeux);
  b.poste.curseurX = 100;
  b.poste.curseurY = 100;
  // The totals start from zero, so this first order moves by its full 10, -5, from 100, 100 to
  // 110, 95.
  b.ptr.jouer(ordre(1, 0, 1, 0, 0, 0, 0, 10, -5));
  b.poste.positionLisible = false;  // from the centre of the current screen
  // With no readable position the step of 10, 0 starts from the centre 960, 540 and ends at 970,
  // 540.
  b.ptr.jouer(ordre(2, 0, 1, 0, 0, 0, 0, 20, -5));
  b.poste.positionLisible = true;
  b.poste.curseurX = -640;  // centre of screen 2, carried to screen 1
  b.poste.curseurY = 312;
  // The cursor is on screen 2 but the current screen is 1. Its position is carried over in
  // proportion, from one centre to the other, before the step of 0, 10 is added: 960, 550.
  b.ptr.jouer(ordre(3, 0, 1, 0, 0, 0, 0, 20, 5));
  b.poste.curseurX = 5000;  // on no screen: the centre
  b.ptr.jouer(ordre(4, 0, 1, 0, 0, 0, 0, 21, 5));
  const V j = b.journal();
  // Each order leaves an s line and then a p line, so the placements are at the odd indexes.
  ASSERT_EQ(j.size(), 8u);
  EXPECT_EQ(j[1], "p 110 95");
  EXPECT_EQ(j[3], "p 970 540");
  EXPECT_EQ(j[5], "p 960 550");
  EXPECT_EQ(j[7], "p 961 540");
}

// The difference of totals is taken modulo 2^32. From INT32_MAX - 5 to INT32_MIN + 4 is a step of
// +10, and from INT32_MIN + 2 to INT32_MAX - 1 is a step of -4, hence 510, 496. A plain signed
// subtraction would overflow here.
TEST(ModelePointeur, CumulativeMotionWrapsThrough32Bits) {
  test::BancPointeur b;
  b.poste.curseurX = 500;
  b.poste.curseurY = 500;
  // An absolute order also records its totals, which gives the relative order that follows its
  // reference.
  b.ptr.jouer(ordre(1, 1, 1, 500, 500, 0, 0, INT32_MAX - 5, INT32_MIN + 2));
  b.poste.vider();
  b.ptr.jouer(ordre(2, 0, 1, 0, 0, 0, 0, INT32_MIN + 4, INT32_MAX - 1));
  EXPECT_EQ(b.journal().back(), "p 510 496");
}

// While an application hides and confines the cursor, motion goes out as a relative mouse step
// with no placement. Leaving that mode takes eight orders in a row without a sign of holding, so
// one free order is not enough to switch back.
TEST(ModelePointeur, HeldCursorHysteresis) {
  test::BancPointeur b;
  b.poste.curseurX = 500;
  b.poste.curseurY = 500;
  b.poste.drapeauxCurseur = 0;                          // hidden by the game
  b.poste.confinement = repere::Cadre{400, 400, 600, 600};  // and clipped
  std::int32_t cumul = 0;
  // Adds 10 to the running total, so each call is a step of 10, and empties the journal first so
  // that the result holds the lines of this order alone.
  auto bouger = [&](std::uint16_t n) {
    cumul += 10;
    b.poste.vider();
    b.ptr.jouer(ordre(n, 0, 1, 0, 0, 0, 0, cumul, 0));
    return b.journal();
  };
  EXPECT_EQ(bouger(1), (V{"s 1 10 0 0"}));
  b.poste.curseurX = 500;  // the game re-centres: pinned
  EXPECT_EQ(bouger(2), (V{"s 1 10 0 0"}));
  EXPECT_TRUE(b.ptr.tenueParLApplication());
  b.poste.confinement.reset();  // released: 7 misses still held, the 8th lets go
  // The orders 3 to 9 are the seven misses. Nothing re-centres the cursor now, so the steps add up
  // from 510 to 580, and order 10 places it at 590.
  for (std::uint16_t n = 3; n <= 9; ++n) EXPECT_EQ(bouger(n), (V{"s 1 10 0 0"})) << n;
  const V huitieme = bouger(10);
  ASSERT_EQ(huitieme.size(), 2u);
  EXPECT_EQ(huitieme[1], "p 590 500");
  EXPECT_FALSE(b.ptr.tenueParLApplication());
  // A visible cursor closes the episode.
  b.poste.drapeauxCurseur = souris::kCurseurMontre;
  bouger(11);
  const auto lignes = b.ptr.episodes().prendre();
  ASSERT_EQ(lignes.size(), 1u);
  // rfind with position 0 tests a prefix, which leaves the variable end of the line out of the
  // comparison. Ten hidden moves are told, nine of them as mouse steps, because order 10 was
  // already a placement and order 11 found the cursor visible.
  EXPECT_EQ(lignes[0].rfind("pointeur: curseur cache 0 ms, 10 deplacement(s) relatif(s) dont 9 "
                            "en souris ; retenu 2, ramene 1 ; fin : reaffiche apres 1 pose(s) ; "
                            "poste : souris 1 (1 vue(s)), drapeaux 0, image 1, plein ecran 0, "
                            "notification 5, masque a la frappe 1 ; releve ",
                            0),
            0u)
      << lignes[0];
}

// After a gesture, orders that would move the pointer have to wait until 40 ms have gone by:
// refused at 39, played at 40.
TEST(ModelePointeur, GestureGapAfterARelease) {
  test::BancPointeur b;
  b.a(1000);
  EXPECT_EQ(b.ptr.jouer(ordre(1, 5, 1, 10, 10)), 0);  // button up: a gesture
  const std::int64_t t = b.poste.tempsMs();
  b.a(t + 39);
  const pointeur::Ordre f[] = {ordre(2, 1, 1, 50, 50), ordre(3, 1, 1, 60, 60)};
  b.poste.vider();
  b.ptr.appliquerFenetre(f, 2);
  EXPECT_TRUE(b.journal().empty());  // the whole rest of the window waits
  // A relative order without motion does not wait.
  EXPECT_EQ(b.ptr.jouer(ordre(2, 0)), 0);
  b.a(t + 40);
  EXPECT_EQ(b.ptr.jouer(ordre(3, 1, 1, 50, 50)), 0);
}

// A click too close in time and place to the previous one answers 2, meaning not yet. The order is
// not consumed, so the same number can be sent again and play later.
TEST(ModelePointeur, TwoClicksDoNotMergeIntoADoubleClick) {
  test::BancPointeur b;
  b.a(1000);
  EXPECT_EQ(b.ptr.jouer(ordre(1, 2, 1, 100, 100)), 0);  // click, down 40 ms
  // The time is read after the click has played, so the 40 ms the button stays down are not part
  // of the delay measured from here.
  const std::int64_t t = b.poste.tempsMs();
  b.a(t + 100);
  // The offset is 2, 1 from the click at 100, 100. Two pixels still count as the same place and
  // three do not.
  EXPECT_EQ(b.ptr.jouer(ordre(2, 2, 1, 102, 101)), 2);  // inside half the 4x4 rectangle
  EXPECT_EQ(b.ptr.jouer(ordre(2, 2, 1, 103, 100)), 0);  // 3 px away: a separate click
  const std::int64_t t2 = b.poste.tempsMs();
  // At the same point the wait is a full 500 ms: 499 is refused and 500 is accepted.
  b.a(t2 + 499);
  EXPECT_EQ(b.ptr.jouer(ordre(3, 8, 1, 0, 0)), 2);  // relative click at the same point
  b.a(t2 + 500);
  EXPECT_EQ(b.ptr.jouer(ordre(3, 8, 1, 0, 0)), 0);
  // A double click forgets the remembered click.
  b.a(b.poste.tempsMs() + 100);
  EXPECT_EQ(b.ptr.jouer(ordre(4, 3, 1, 103, 100)), 2);  // a double click is guarded too
  // 100 ms have already gone by since the last click, so 400 more reach the 500 ms limit.
  b.a(b.poste.tempsMs() + 400);
  EXPECT_EQ(b.ptr.jouer(ordre(4, 3, 1, 103, 100)), 0);
  // The click lands on the point of the double click after 40 ms, the gap owed after a gesture,
  // without the 500 ms wait.
  b.a(b.poste.tempsMs() + 40);
  EXPECT_EQ(b.ptr.jouer(ordre(5, 2, 1, 103, 100)), 0);
}

// During a pause the totals and numbers can run on unseen. The first order afterwards therefore
// sets a new reference: its jump from 10 to 5000 moves nothing, and the jump from number 1 to 50
// is not counted as lost orders. The next one moves by 5003 - 5000 = 3.
TEST(ModelePointeur, RebaseAfterPause) {
  test::BancPointeur b;
  b.poste.curseurX = 100;
  b.poste.curseurY = 100;
  b.ptr.jouer(ordre(1, 0, 1, 0, 0, 0, 0, 10, 0));
  b.ptr.pause(true);
  b.ptr.pause(false);
  b.poste.vider();
  EXPECT_EQ(b.ptr.jouer(ordre(50, 0, 1, 0, 0, 0, 0, 5000, 0)), 0);
  EXPECT_TRUE(b.journal().empty());  // motion counted as zero
  EXPECT_EQ(b.ptr.releve().jamaisRecus(), 0u);
  b.ptr.jouer(ordre(51, 0, 1, 0, 0, 0, 0, 5003, 0));
  EXPECT_EQ(b.journal().back(), "p 113 100");
}

// The forced release stays visible in the measure until an order of nature 4 clears it.
TEST(ModelePointeur, ButtonsReleasedByForceUntilTheNextDown) {
  test::BancPointeur b;
  b.ptr.boutonsRelachesDOffice();
  pointeur::Mesure m;
  ASSERT_TRUE(b.ptr.mesurer(m));
  EXPECT_TRUE(m.boutonsRelaches);
  b.ptr.jouer(ordre(1, 4));
  ASSERT_TRUE(b.ptr.mesurer(m));
  EXPECT_FALSE(m.boutonsRelaches);
}

// An episode lasts while the cursor stays hidden and is cut at 60000 ms. The move that reaches the
// limit still belongs to it, hence three moves. The number of episodes told is capped, and those
// beyond the cap are just counted.
TEST(ModelePointeur, EpisodesCutAtOneMinuteAndOnlyTwentyTold) {
  test::BancPointeur b;
  b.poste.drapeauxCurseur = 0;
  b.poste.curseur = 0;
  std::int32_t cumul = 0;
  std::uint16_t n = 0;
  auto bouger = [&]() {
    cumul += 1;
    b.ptr.jouer(ordre(++n, 0, 1, 0, 0, 0, 0, cumul, 0));
  };
  bouger();
  b.a(59'999);
  bouger();
  EXPECT_TRUE(b.ptr.episodes().ouvert());
  b.a(60'000);
  bouger();
  EXPECT_FALSE(b.ptr.episodes().ouvert());
  auto lignes = b.ptr.episodes().prendre();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_NE(lignes[0].find("curseur cache 60000 ms, 3 deplacement(s)"), std::string::npos);
  EXPECT_NE(lignes[0].find("fin : une minute ecoulee, l'episode continue ;"), std::string::npos);
  // Each turn opens an episode with a hidden move and closes it with a visible one.
  for (int i = 0; i < 25; ++i) {
    b.poste.drapeauxCurseur = 0;
    bouger();
    b.poste.drapeauxCurseur = souris::kCurseurMontre;
    b.poste.curseur = 1;
    bouger();
    b.poste.curseur = 0;
  }
  b.poste.drapeauxCurseur = 0;
  bouger();
  b.ptr.episodes().finir();
  // There are 27 episodes in all: the one cut at a minute, 25 from the loop and the last one.
  // Twenty are told and seven are not. Taking the lines gives 19, because the first was already
  // taken above.
  EXPECT_EQ(b.ptr.episodes().dits(), 20u);
  EXPECT_EQ(b.ptr.episodes().nonDits(), 7u);
  EXPECT_EQ(b.ptr.episodes().prendre().size(), 19u);
}

TEST(ModelePointeur, LastToldEpisodeEndsWithTheSession) {
  test::BancPointeur b;
  b.poste.drapeauxCurseur = 0;
  b.ptr.jouer(ordre(1, 0, 1, 0, 0, 0, 0, 3, 0));
  // The cursor is still hidden, so it is finir that closes the episode and chooses the ending
  // words.
  b.ptr.episodes().finir();
  const auto l = b.ptr.episodes().prendre();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("fin : fin de session, jamais reaffiche ;"), std::string::npos);
}

// A selection needs a known screen and a number newer than the last accepted one. The third
// argument says whether the cursor is carried to the new screen.
TEST(ModelePointeur, ScreenSelection) {
  test::BancPointeur b(kDeux);
  b.poste.curseurX = 960;
  b.poste.curseurY = 540;
  EXPECT_TRUE(b.ptr.selectionnerEcran(1, 1, true));  // already current: no move
  EXPECT_TRUE(b.journal().empty());
  EXPECT_FALSE(b.ptr.selectionnerEcran(9, 2, true));  // unknown id
  EXPECT_FALSE(b.ptr.selectionnerEcran(2, 1, true));  // old number
  EXPECT_TRUE(b.ptr.selectionnerEcran(2, 3, true));   // carried to the other screen
  // The centre of screen 1 goes to the centre of screen 2: -1280 + 640 and -200 + 512.
  EXPECT_EQ(b.journal().back(), "p -640 312");
  EXPECT_EQ(b.ptr.ecranCourant(), 2);
  EXPECT_TRUE(b.ptr.selectionnerEcran(1, 4, false));  // paused: switch without moving
  EXPECT_EQ(b.journal().size(), 2u);
  EXPECT_EQ(b.ptr.ecranCourant(), 1);
  // Right after a gesture the selection is refused (the phone sends it again).
  b.ptr.jouer(ordre(5, 5, 1, 10, 10));
  EXPECT_FALSE(b.ptr.selectionnerEcran(2, 6, true));
  EXPECT_EQ(b.ptr.ecranCourant(), 1);
  b.a(b.poste.tempsMs() + 40);
  // Number 6 was refused a moment ago and is accepted now, so a refusal does not use it up.
  EXPECT_TRUE(b.ptr.selectionnerEcran(2, 6, true));
}

TEST(ModelePointeur, Measure) {
  test::BancPointeur b(kDeux);
  b.poste.curseurX = -10;
  b.poste.curseurY = -100;
  // The order names screen 2 and lands on -1280 + 1270, -200 + 100, which is where the cursor
  // already is. Screen 1 stays the current one, as the measure shows.
  b.ptr.jouer(ordre(9, 1, 2, 1270, 100));
  pointeur::Mesure m;
  ASSERT_TRUE(b.ptr.mesurer(m));
  EXPECT_TRUE(m.numerote);
  EXPECT_EQ(m.dernierNumero, 9);
  EXPECT_TRUE(m.aReference);
  EXPECT_EQ(m.ecranCourant, 1u);
  EXPECT_EQ(m.ecranSous, 2);
  // The position is relative to the screen under the cursor, while the width is that of the
  // current screen.
  EXPECT_EQ(m.x, 1270);
  EXPECT_EQ(m.y, 100);
  EXPECT_EQ(m.largeur, 1920u);
  EXPECT_EQ(m.forme, 1);
  // On no screen at all the measure still succeeds, with -1 for the screen and a zero position.
  b.poste.curseurX = 9000;
  ASSERT_TRUE(b.ptr.mesurer(m));
  EXPECT_EQ(m.ecranSous, -1);
  EXPECT_EQ(m.x, 0);
  b.poste.positionLisible = false;
  // The marker 77 shows that a failed measure leaves the caller's structure as it was.
  m.dernierNumero = 77;
  EXPECT_FALSE(b.ptr.mesurer(m));
  EXPECT_EQ(m.dernierNumero, 77);
  // The current screen missing from the list: every order is ignored.
  b.ptr.ecrans({{5, 0, 0, 10, 10}});
  EXPECT_EQ(b.ptr.jouer(ordre(10, 1)), 1);
}

}  // namespace

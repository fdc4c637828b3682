/*
 * Drives the pointer injector against a simulated machine and compares the journal of text entries
 * that its calls leave. An "s" entry is a mouse event (hex flags, dx, dy, data), "k" a key
 * (virtual key, scan code, flags), "z" a wait in milliseconds and "p" a cursor position. Whole
 * journals are compared, so the order of entries and the absence of extra ones count too.
 */
#include <gtest/gtest.h>

#include "banc_pointeur_linux.h"

namespace {

using V = std::vector<std::string>;

TEST(InputInjector, AbsoluteCoordinatesAcrossLayouts) {
  struct Cas {
    int vx, vy, cx, cy;
    std::int32_t x, y;
    const char* attendu;
  };
  // Expected values aim at the pixel's centre on a 65536-step scale over the virtual desktop: (2 *
  // (x - vx) + 1) * 65536 / (2 * cx), rounded down. For x = 0 on a desktop starting at -1280 and
  // 3200 wide, 2561 * 65536 / 6400 gives 26224. Results outside 0..65535 are clamped, yet the "p"
  // entry keeps the coordinates as given.
  const Cas cas[] = {
      {0, 0, 1920, 1080, 0, 0, "s c001 17 30 0"},
      {0, 0, 1920, 1080, 1919, 1079, "s c001 65518 65505 0"},
      {0, 0, 1920, 1080, -1, 5, "s c001 0 333 0"},
      {-1280, -200, 3200, 1280, -1280, -200, "s c001 10 25 0"},
      {-1280, -200, 3200, 1280, 0, 0, "s c001 26224 10265 0"},
      {-1280, -200, 3200, 1280, 1919, 1079, "s c001 65525 65510 0"},
      {-1280, -200, 3200, 1280, -1, -201, "s c001 26204 0 0"},
      {-1280, -200, 3200, 1280, 5000, 5000, "s c001 65535 65535 0"},
  };
  for (const auto& c : cas) {
    test::BancPointeur b;
    b.poste.metriques[souris::kXVirtuel] = c.vx;
    b.poste.metriques[souris::kYVirtuel] = c.vy;
    b.poste.metriques[souris::kCxVirtuel] = c.cx;
    b.poste.metriques[souris::kCyVirtuel] = c.cy;
    EXPECT_TRUE(b.inj.poser(c.x, c.y));
    EXPECT_EQ(b.journal(), (V{c.attendu, "p " + std::to_string(c.x) + " " + std::to_string(c.y)}))
        << c.x << "," << c.y;
  }
  // With a zero width there is nothing to divide by: the absolute move is left out and only the
  // position call remains.
  test::BancPointeur vide;
  vide.poste.metriques[souris::kCxVirtuel] = 0;
  vide.inj.poser(3, 4);
  EXPECT_EQ(vide.journal(), (V{"p 3 4"}));
}

TEST(InputInjector, ClickHoldsTheButton40MsThroughThePort) {
  test::BancPointeur b;
  b.inj.clic(1, 0);
  ASSERT_EQ(b.journal(), (V{"s 8 0 0 0", "z 40", "s 10 0 0 0"}));
  // The release is stamped 40 on the simulated clock, so the wait falls between press and release.
  EXPECT_EQ(b.poste.journal[2].instantMs, 40);
  EXPECT_EQ(b.inj.boutonsTenus(), 0);
}

TEST(InputInjector, DoubleClickPause) {
  // The pause is a quarter of the system's double-click time, but at least 10 ms: 30 / 4 gives 7
  // and is raised to 10, while 44 / 4 gives 11.
  EXPECT_EQ(souris::pauseDoubleClic(500), 125u);
  EXPECT_EQ(souris::pauseDoubleClic(30), 10u);
  EXPECT_EQ(souris::pauseDoubleClic(40), 10u);
  EXPECT_EQ(souris::pauseDoubleClic(44), 11u);
  test::BancPointeur b;  // 500 ms, the time every test of this binary uses
  b.inj.doubleClic(0, 0);
  EXPECT_EQ(b.journal(), (V{"s 2 0 0 0", "z 40", "s 4 0 0 0", "z 125", "s 2 0 0 0", "z 40",
                            "s 4 0 0 0"}));
}

TEST(InputInjector, ModifiersAroundButtons) {
  test::BancPointeur b;
  b.inj.bouton(0, true, 2);   // Shift + left
  b.inj.bouton(1, true, 1);   // Ctrl + right
  b.inj.bouton(0, false, 0);  // modifiers stay while right is held
  // Held buttons form a bit mask, 1 for left and 2 for right, so 2 means that only right is still
  // down.
  EXPECT_EQ(b.inj.boutonsTenus(), 2);
  b.inj.bouton(1, false, 0);
  EXPECT_EQ(b.journal(), (V{"k 10 2a 0", "s 2 0 0 0", "k 11 1d 0", "s 8 0 0 0", "s 4 0 0 0",
                            "s 10 0 0 0", "k 10 2a 2", "k 11 1d 2"}));
  EXPECT_EQ(b.entree.planificateur.modificateursPropres(), 0);
}

TEST(InputInjector, ClickReleasesOnlyWhatItPressed) {
  test::BancPointeur b;
  clavier::Sortie s;
  b.entree.planificateur.appui(0xA2, {0xA2, 0x1D, 0}, 1, 0, false, s);  // the phone holds Ctrl
  b.inj.clic(2, 3);  // Ctrl + Shift + middle
  // Ctrl is already down in the shared planner, so the click presses and lifts Shift alone.
  // Lifting Ctrl as well would break the phone's own hold.
  EXPECT_EQ(b.journal(), (V{"k 10 2a 0", "s 20 0 0 0", "z 40", "s 40 0 0 0", "k 10 2a 2"}));
}

TEST(InputInjector, WheelAndHeldButtons) {
  test::BancPointeur b;
  b.inj.scroll(0, 0);
  b.inj.scroll(2, -1);
  b.inj.bouton(2, true, 0);
  b.inj.bouton(0, true, 0);
  b.inj.releaseHeldButtons();
  b.inj.releaseHeldButtons();
  // A zero scroll sends nothing. Each notch is worth 120 and the vertical wheel goes first, so (2,
  // -1) gives -120, then 240. Buttons are released left before middle, although middle was pressed
  // first, and the second release call finds nothing to do.
  EXPECT_EQ(b.journal(), (V{"s 800 0 0 -120", "s 1000 0 0 240", "s 20 0 0 0", "s 2 0 0 0",
                            "s 4 0 0 0", "s 40 0 0 0"}));
  EXPECT_EQ(b.inj.boutonsTenus(), 0);
}

TEST(InputInjector, CursorState) {
  using entree::simulation::Poste;
  struct Cas {
    const char* nom;
    bool lisible;
    std::uint32_t drapeaux;
    std::uintptr_t curseur;
    std::uint8_t montre;
    bool supprime, sansImage;
    std::uint8_t forme;
    bool inconnue;
  };
  // Shape 0 has several causes that the other fields tell apart: an unknown handle sets
  // `inconnue`, a null one sets `sansImage`, and a hidden cursor gets no shape even if its handle
  // is known. Unreadable information still reports the cursor as shown.
  const Cas cas[] = {
      {"fleche", true, 1, Poste::poigneeCurseur(32512), 1, false, false, 1, false},
      {"redimension_nesw", true, 1, Poste::poigneeCurseur(32643), 1, false, false, 13, false},
      {"propre_a_l_application", true, 1, 0xDEAD, 1, false, false, 0, true},
      {"montre_sans_image", true, 1, 0, 1, false, true, 0, false},
      {"cache", true, 0, Poste::poigneeCurseur(32512), 0, false, false, 0, false},
      {"supprime", true, 2, 0, 0, true, true, 0, false},
      {"illisible", false, 0, 0, 1, false, false, 0, false},
  };
  for (const auto& c : cas) {
    test::BancPointeur b;
    b.poste.infoLisible = c.lisible;
    b.poste.drapeauxCurseur = c.drapeaux;
    b.poste.curseur = c.curseur;
    pointeur::EtatCurseur e;
    EXPECT_EQ(b.inj.etatCurseur(e), c.forme) << c.nom;
    EXPECT_EQ(e.montre, c.montre) << c.nom;
    EXPECT_EQ(e.supprime, c.supprime) << c.nom;
    EXPECT_EQ(e.sansImage, c.sansImage) << c.nom;
    EXPECT_EQ(e.forme, c.forme) << c.nom;
    EXPECT_EQ(e.formeInconnue, c.inconnue) << c.nom;
  }
  // A cursor that could not be loaded is never recognised.
  entree::simulation::poste().reinitialiser();
  entree::simulation::poste().curseursAbsents = {32649};
  test::BancPointeur b;
  b.poste.curseursAbsents = {32649};
  // This session is created once 32649 is absent from its poste, so it has no handle to match
  // against.
  entree::EntreeSession sansMain(b.poste, b.poste, b.poste);
  b.poste.curseur = Poste::poigneeCurseur(32649);
  pointeur::EtatCurseur e;
  EXPECT_EQ(sansMain.injecteur.etatCurseur(e), 0);
  EXPECT_TRUE(e.formeInconnue);
}

TEST(InputInjector, Confinement) {
  test::BancPointeur b;
  b.poste.metriques[souris::kXVirtuel] = -1280;
  b.poste.metriques[souris::kCxVirtuel] = 3200;
  EXPECT_FALSE(b.inj.confine());
  // A clip equal to the whole virtual desktop (-1280 + 3200 = 1920 on the right) does not confine.
  // One column less, 1919, does.
  b.poste.confinement = repere::Cadre{-1280, 0, 1920, 1080};
  EXPECT_FALSE(b.inj.confine());
  b.poste.confinement = repere::Cadre{0, 0, 1920, 1080};
  EXPECT_TRUE(b.inj.confine());
  b.poste.confinement = repere::Cadre{-1280, 0, 1919, 1080};
  EXPECT_TRUE(b.inj.confine());
  b.poste.metriques[souris::kCxVirtuel] = 0;
  EXPECT_FALSE(b.inj.confine());
}

TEST(InputInjector, SnapshotAndSettings) {
  test::BancPointeur b;
  entree::simulation::FenetreScriptee f;
  f.cadreDwm = repere::Cadre{0, 0, 1920, 1080};
  f.classe = L"Jeu";
  b.poste.devant = f;
  b.poste.drapeauxCurseur = 0;
  b.poste.curseur = 0;
  b.poste.sourisVuesValeur = 2;
  b.poste.masque.reset();
  pointeur::ReleveCache r;
  b.inj.releveCurseurCache(r, pointeur::Ecran{1, 0, 0, 1920, 1080});
  EXPECT_EQ(r, (pointeur::ReleveCache{1, 2, 0, 0, 1, 5, -1, 0}));
  b.poste.infoLisible = false;
  // Screen 2 starts at x = 1920, where the window's frame ends, so the window cannot fill it.
  // Unreadable cursor information gives -1, distinct from a real 0.
  b.inj.releveCurseurCache(r, pointeur::Ecran{2, 1920, 0, 1920, 1080});
  EXPECT_EQ(r.drapeaux, -1);
  EXPECT_EQ(r.image, -1);
  EXPECT_EQ(r.pleinEcran, 0);

  pointeur::ReglageDoubleClic d = b.inj.reglageDuDoubleClic();
  EXPECT_EQ(d.tempsMs, 500);
  // Each setting falls back by itself: a zero time becomes 500 and a zero width 4, while the
  // height of 8 is kept.
  b.poste.doubleClicMs = 0;
  b.poste.metriques[souris::kCxDoubleClic] = 0;
  b.poste.metriques[souris::kCyDoubleClic] = 8;
  d = b.inj.reglageDuDoubleClic();
  EXPECT_EQ(d.tempsMs, 500);
  EXPECT_EQ(d.largeur, 4);
  EXPECT_EQ(d.hauteur, 8);
}

}  // namespace

/*
 * Checks how a description of the foreground window becomes a full-screen verdict, and how
 * verdicts over time decide whether the drawn cursor should be hidden. The windows and cursor
 * measures are built by hand, so no desktop is read. A description first goes through the verdict
 * functions, which keep no state. The tracker then takes it together with a measure and a time in
 * milliseconds, and keeps durations and counters between calls, so the order of calls and their
 * times matter. The last tests turn those counters into a log line and a measure into the bytes of
 * a report.
 */
#include "input/repere.h"

#include <gtest/gtest.h>

namespace {

using pointeur::Ecran;
using repere::Cadre;
using repere::PremierPlan;

// The screens touch at x = 1920, so a window covering one of them covers nothing of the other.
const std::vector<Ecran> kEcrans = {{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 1024}};

// The agent's own process is 4242, so the default of 7 makes a foreign window and passing 4242
// makes one of the agent's. The client area is set afterwards because decrire does not take it.
// Left empty, it stands for an area that could not be read.
PremierPlan fenetre(Cadre cadre, std::uint32_t style = 0, const wchar_t* classe = L"App",
                    std::uint32_t pid = 7, Cadre client = {}) {
  PremierPlan p = repere::decrire(pid, 4242, classe, style, cadre);
  p.client = client;
  return p;
}

TEST(Repere, Verdicts) {
  const Cadre ecran1{0, 0, 1920, 1080};
  const Cadre ecran2{1920, 0, 3200, 1024};
  struct Cas {
    const char* nom;
    PremierPlan plan;
    std::vector<Ecran> ecrans;
    std::int32_t affiche;
    std::uint8_t attendu;
  };
  // Same layout, but screen 2 has no width and can be neither shown nor covered.
  std::vector<Ecran> secondSansLargeur = kEcrans;
  secondSansLargeur[1].largeur = 0;
  // The rows fix the order of the checks. An unknown or empty displayed screen gives 8 even
  // without a window. Then come no window 1, the agent 2 and the shell 3, all before the geometry.
  // A client area that covers the screen gives 0 despite a title or a maximized style. Otherwise
  // title 4 comes before maximized 5. Covering another screen is 6 and the rest is 7. The edges
  // may be 4 pixels short but not 5, and a title needs both bits of 0x00C00000.
  const Cas cas[] = {
      {"sans_bord_3px_plus_petite", fenetre({3, 3, 1917, 1077}), kEcrans, 1, 0},
      {"sans_bord_4px_plus_petite", fenetre({4, 4, 1916, 1076}), kEcrans, 1, 0},
      {"sans_bord_5px_plus_petite", fenetre({5, 5, 1915, 1075}), kEcrans, 1, 7},
      {"sans_fenetre", PremierPlan{}, kEcrans, 1, 1},
      {"ecran_absent_meme_sans_fenetre", PremierPlan{}, kEcrans, 9, 8},
      {"de_l_agent_avant_la_geometrie", fenetre(ecran1, 0, L"App", 4242), kEcrans, 1, 2},
      {"progman_couvrant", fenetre(ecran1, 0, L"Progman"), kEcrans, 1, 3},
      {"workerw", fenetre(ecran1, 0, L"WorkerW"), kEcrans, 1, 3},
      {"barre_des_taches", fenetre({0, 1040, 1920, 1080}, 0, L"Shell_TrayWnd"), kEcrans, 1, 3},
      {"barre_secondaire", fenetre({}, 0, L"Shell_SecondaryTrayWnd"), kEcrans, 2, 3},
      {"classe_a_la_casse_differente", fenetre(ecran1, 0, L"progman"), kEcrans, 1, 0},
      {"titre_client_couvrant", fenetre(ecran1, 0x00C00000, L"App", 7, ecran1), kEcrans, 1, 0},
      {"titre_client_partiel", fenetre(ecran1, 0x00C00000, L"App", 7, {0, 30, 1920, 1080}),
       kEcrans, 1, 4},
      {"agrandie_avec_titre", fenetre(ecran1, 0x01C00000, L"App", 7, {0, 30, 1920, 1040}),
       kEcrans, 1, 4},
      {"agrandie_sans_titre", fenetre(ecran1, 0x01000000, L"App", 7, {0, 0, 1920, 1040}),
       kEcrans, 1, 5},
      {"agrandie_client_couvrant", fenetre(ecran1, 0x01000000, L"App", 7, ecran1), kEcrans, 1, 0},
      {"un_seul_bit_de_titre", fenetre(ecran1, 0x00800000), kEcrans, 1, 0},
      {"client_illisible_titre", fenetre(ecran1, 0x00C00000), kEcrans, 1, 4},
      {"autre_ecran_couvert", fenetre(ecran2), kEcrans, 1, 6},
      {"autre_ecran_sans_largeur", fenetre(ecran2), secondSansLargeur, 1, 7},
      {"ecran_affiche_sans_taille", fenetre(ecran1), secondSansLargeur, 2, 8},
      {"partielle", fenetre({100, 100, 900, 700}), kEcrans, 1, 7},
      {"origine_negative", fenetre({-1280, -200, 0, 824}), {{3, -1280, -200, 1280, 1024}}, 3, 0},
  };
  for (const auto& c : cas) EXPECT_EQ(repere::verdict(c.plan, c.ecrans, c.affiche), c.attendu) << c.nom;
}

// Judged against a single screen, a window covering its neighbour is merely partial, 7. Answer 6
// needs the whole list of screens.
TEST(Repere, JugerAndPleinEcranAgainstOneScreen) {
  const PremierPlan autre = fenetre({1920, 0, 3200, 1024});
  EXPECT_EQ(repere::juger(autre, kEcrans[0]), 7);
  EXPECT_TRUE(repere::pleinEcran(autre, kEcrans[1]));
  EXPECT_FALSE(repere::pleinEcran(PremierPlan{}, kEcrans[0]));
  EXPECT_FALSE(repere::pleinEcran(fenetre({0, 0, 1920, 1080}, 0, L"Progman"), kEcrans[0]));
  // A screen without width is never covered, even by a window that starts at the same corner.
  EXPECT_FALSE(repere::pleinEcran(fenetre({0, 0, 1920, 1080}), Ecran{1, 0, 0, 0, 1080}));
  // The frame sticks out by 8 pixels on each side and has a title, but the client area matches the
  // screen exactly.
  EXPECT_TRUE(repere::pleinEcran(
      fenetre({-8, -8, 1928, 1088}, 0x01C00000, L"App", 7, {0, 0, 1920, 1080}), kEcrans[0]));
  EXPECT_FALSE(repere::estCoquille(nullptr));
}

// A cursor on the displayed screen, with a numbered last order and none of the states that hide
// it. The tests change the position to show motion and the number to show a new order.
pointeur::Mesure mesure(std::int32_t x = 10, std::int32_t y = 10, std::uint16_t numero = 1) {
  pointeur::Mesure m;
  m.ecranCourant = 1;
  m.ecranSous = 1;
  m.x = x;
  m.y = y;
  m.numerote = true;
  m.dernierNumero = numero;
  m.largeur = 1920;
  m.hauteur = 1080;
  return m;
}

// The time between two calls goes to the verdict that held before the second one, with at most
// 1000 ms for one step.
TEST(Repere, TimeTotalsCapAtOneSecondPerStep) {
  repere::Suivi s;
  const PremierPlan plein = fenetre({0, 0, 1920, 1080});
  // Ten calls make nine intervals of 300 ms, so 2700. The position changes each time, which keeps
  // the cursor from being judged immobile.
  for (int i = 0; i < 10; ++i) s.decider(plein, kEcrans, mesure(10 + i), 300 * i);
  EXPECT_EQ(s.comptes.dureesMs[0], 2700u);
  // The step lasts 4000 ms and adds 1000, giving 3700.
  s.decider(plein, kEcrans, mesure(50), 2700 + 4000);
  EXPECT_EQ(s.comptes.dureesMs[0], 3700u);
  // These 100 ms still belong to the full-screen verdict, giving 3800. The step after that would
  // go to the missing window, but its time runs backwards, so that total stays 0.
  s.decider(PremierPlan{}, kEcrans, mesure(50), 6800);
  s.decider(PremierPlan{}, kEcrans, mesure(50), 6700);  // a clock step back adds nothing
  EXPECT_EQ(s.comptes.dureesMs[0], 3800u);
  EXPECT_EQ(s.comptes.dureesMs[1], 0u);
  EXPECT_EQ(s.comptes.pleinsEcrans, 1u);
}

// The limit is reached at exactly 5000 ms with the same position. The state is then returned on
// each call, while the counter moves on the first one alone.
TEST(Repere, ImmobileAfterFiveSecondsCountedOnce) {
  repere::Suivi s;
  const PremierPlan plein = fenetre({0, 0, 1920, 1080});
  EXPECT_EQ(s.decider(plein, kEcrans, mesure(), 0), repere::kAucune);
  EXPECT_EQ(s.decider(plein, kEcrans, mesure(), 4999), repere::kAucune);
  EXPECT_EQ(s.decider(plein, kEcrans, mesure(), 5000), repere::kImmobile);
  EXPECT_EQ(s.decider(plein, kEcrans, mesure(), 9000), repere::kImmobile);
  EXPECT_EQ(s.comptes.immobiles, 1u);
  // The cursor moves without a new order: a change, and a move without order.
  EXPECT_EQ(s.decider(plein, kEcrans, mesure(11), 9016), repere::kAucune);
  EXPECT_EQ(s.comptes.deplacementsSansOrdre, 1u);
  // A new order with the move is not counted as a move without order.
  s.decider(plein, kEcrans, mesure(12, 10, 2), 9032);
  EXPECT_EQ(s.comptes.deplacementsSansOrdre, 1u);
  // Not full screen: never immobile.
  repere::Suivi t;
  EXPECT_EQ(t.decider(PremierPlan{}, kEcrans, mesure(), 0), repere::kAucune);
  EXPECT_EQ(t.decider(PremierPlan{}, kEcrans, mesure(), 60000), repere::kAucune);
}

// The episode runs on from no window to a full-screen one and counts once. Holding has to stop for
// one call before a new episode is counted.
TEST(Repere, HeldCursorUnderAnyVerdictCountedOncePerEpisode) {
  repere::Suivi s;
  pointeur::Mesure m = mesure();
  m.tenue = true;
  EXPECT_EQ(s.decider(PremierPlan{}, kEcrans, m, 0), repere::kTenue);
  EXPECT_EQ(s.decider(fenetre({0, 0, 1920, 1080}), kEcrans, m, 16), repere::kTenue);
  EXPECT_EQ(s.comptes.tenues, 1u);
  m.tenue = false;
  EXPECT_EQ(s.decider(PremierPlan{}, kEcrans, m, 32), repere::kAucune);
  m.tenue = true;
  s.decider(PremierPlan{}, kEcrans, m, 48);
  EXPECT_EQ(s.comptes.tenues, 2u);
}

TEST(Repere, HiddenInFullScreen) {
  repere::Suivi s;
  pointeur::Mesure m = mesure();
  m.montreSansImage = true;
  const PremierPlan plein = fenetre({0, 0, 1920, 1080});
  EXPECT_EQ(s.decider(plein, kEcrans, m, 0), repere::kCacheEnPleinEcran);
  EXPECT_EQ(s.decider(plein, kEcrans, m, 10), repere::kCacheEnPleinEcran);
  EXPECT_EQ(s.comptes.formesNulles, 1u);
  // The same measure no longer hides the cursor once this flag is set.
  m.supprime = true;
  EXPECT_EQ(s.decider(plein, kEcrans, m, 20), repere::kAucune);
  // decision() keeps no transition counters.
  repere::Suivi d;
  m.supprime = false;
  // The full-screen answer is passed in directly here, without a window. Counting happens in
  // decider, so both counters stay at 0.
  EXPECT_EQ(d.decision(true, m, 0), repere::kCacheEnPleinEcran);
  EXPECT_EQ(d.comptes.formesNulles, 0u);
  EXPECT_EQ(d.comptes.pleinsEcrans, 0u);
}

// Tenths are cut and not rounded, with a comma as separator: 12345 ms gives 12,3 and 999 ms gives
// 0,9.
TEST(Repere, Lines) {
  EXPECT_EQ(repere::secondes(12345), "12,3 s");
  EXPECT_EQ(repere::secondes(999), "0,9 s");
  EXPECT_EQ(repere::secondes(0), "0,0 s");
  EXPECT_EQ(repere::ligne(repere::Comptes{}),
            "repere: cache 0 fois (tenue 0, forme nulle 0, immobile 0) ; plein ecran vu 0 fois ; "
            "premier plan de l'ecran affiche : plein ecran 0,0 s, sans fenetre 0,0 s, de l'agent "
            "0,0 s, bureau ou barre des taches 0,0 s, barre de titre 0,0 s, agrandie 0,0 s, plein "
            "ecran d'un autre ecran 0,0 s, partielle 0,0 s, ecran inconnu 0,0 s ; deplacements "
            "sans ordre en plein ecran 0");
  repere::Comptes c;
  c.tenues = 1;
  c.formesNulles = 2;
  c.immobiles = 3;
  // The durations are indexed by verdict, so 8 is the unknown screen. 61050 ms is told as 61,0 s.
  c.dureesMs[8] = 61'050;
  // The first figure is the sum of the three causes: 1 + 2 + 3.
  EXPECT_NE(repere::ligne(c).find("repere: cache 6 fois (tenue 1, forme nulle 2, immobile 3)"),
            std::string::npos);
  EXPECT_NE(repere::ligne(c).find("ecran inconnu 61,0 s"), std::string::npos);
}

// The body has 15 bytes with the integers in little-endian order, so 0xBEEF starts as EF, BE.
// Values too wide for their field are cut: screen 0x102 becomes 0x02 and width 0x10780 becomes 80,
// 07. A cursor on no screen, -1, is sent as 255.
TEST(Repere, PointerReportBody) {
  pointeur::Mesure m = mesure(0x1234, 0x5678, 0xBEEF);
  m.ecranCourant = 0x102;  // low byte only
  m.ecranSous = -1;
  m.aReference = true;
  m.dernierApplique = 0xCAFE;
  m.boutonsRelaches = true;
  m.largeur = 0x10780;  // low 16 bits
  const repere::SurLeFil r = repere::surLeFil(m, repere::kImmobile, true);
  EXPECT_EQ(r.ecranSous, 255);
  const auto b = repere::corpsRapport(r);
  const std::array<std::uint8_t, 15> attendu = {0xEF, 0xBE, 0x75, 0x02, 0xFF, 0x34, 0x12, 0x78,
                                                0x56, 0x80, 0x07, 0x38, 0x04, 0xFE, 0xCA};
  EXPECT_EQ(b, attendu);
  m.tenue = true;
  m.numerote = false;
  // Byte 2 packs the states as bits. Against the first report, 0x75, it loses 0x01, 0x04 and 0x20
  // and gains 0x08.
  EXPECT_EQ(repere::corpsRapport(repere::surLeFil(m, repere::kAucune, false))[2], 0x58);
}

}  // namespace

// Keyboard scenarios: (time, message) steps through the planner and the
// Windows-side logic into the recording sink, compared with the exact event
// log ("time k vk scan flags", hex).
#include <gtest/gtest.h>

#include <thread>

#include "banc_clavier_linux.h"

namespace {

using test::appui;
using test::car;
using test::car25;
using test::comb;
using test::mainPerdue;
using test::Pas;
using test::relache;
using test::tour;
using entree::simulation::kFrancais;
using entree::simulation::kUs;

// Checks the keyboard planner and its Windows side by playing steps on the bench and comparing the
// whole injected log, or by calling the pure functions directly. The table of scenarios covers
// order, timing, layouts and shortcuts through one parameterised test. The tests after it look at
// what a log cannot show: the tally, the per-thread refusal flag, the modifiers the planner
// presses itself, the choice between key and Unicode, and the message readers. Tests that use the
// simulated machine reset it first, directly or through the bench.
struct Scenario {
  const char* nom;
  clavierWindows::Disposition disposition;
  bool verrMaj;
  std::vector<Pas> pas;
  // The whole log must match, order included; an empty list means that nothing may be injected, as
  // for key numbers 0, 255 and 300.
  std::vector<std::string> attendu;
};

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, JournalExact) {
  const Scenario& s = GetParam();
  test::BancClavier banc(s.disposition);
  // Caps Lock is set after the bench is built, because the constructor resets the machine.
  banc.poste.verrMaj = s.verrMaj;
  banc.jouer(s.pas);
  EXPECT_EQ(banc.journal(), s.attendu);
}

// In the last log column 1 means extended, 2 release and 4 Unicode, added together: 6 is a Unicode
// release. A key stays down at least 40 ms: A pressed at 0 and released at 10 goes up at 40, and
// the turn at 39 sends nothing. Sequence numbers settle the order of messages: a press numbered 1
// that arrives at 5, after release 2, is replayed as a tap from 5 to 45. Keys 0xA0 and 0x10 share
// scan code 2a, so releasing 0x10 sends nothing while 0xA0 is held.
const Scenario kScenarios[] = {
    {"maj_et_lettre", kUs, false,
     {appui(0, 0xA0, 1), appui(100, 0x41, 2), relache(200, 0x41, 3), relache(300, 0xA0, 4)},
     {"0 k a0 2a 0", "100 k 41 1e 0", "200 k 41 1e 2", "300 k a0 2a 2"}},
    {"tape_courte_relachee_a_40_ms", kUs, false,
     {appui(0, 0x41, 1), relache(10, 0x41, 2), tour(39), tour(40), tour(41)},
     {"0 k 41 1e 0", "40 k 41 1e 2"}},
    {"maj_relachee_derriere_la_lettre_differee", kUs, false,
     {appui(0, 0xA0, 1), appui(100, 0x41, 2), relache(110, 0x41, 3), relache(120, 0xA0, 4),
      tour(139), tour(140)},
     {"0 k a0 2a 0", "100 k 41 1e 0", "140 k 41 1e 2", "140 k a0 2a 2"}},
    {"nouvelle_touche_vide_la_file_avant_elle", kUs, false,
     {appui(0, 0xA0, 1), appui(100, 0x41, 2), relache(110, 0x41, 3), relache(120, 0xA0, 4),
      appui(130, 0x42, 5)},
     {"0 k a0 2a 0", "100 k 41 1e 0", "130 k 41 1e 2", "130 k a0 2a 2", "130 k 42 30 0"}},
    {"appui_arrive_apres_son_relachement", kUs, false,
     {relache(0, 0x41, 2), appui(5, 0x41, 1), tour(44), tour(45)},
     {"5 k 41 1e 0", "45 k 41 1e 2"}},
    {"appui_en_retard_apres_relachement_applique", kUs, false,
     {appui(0, 0x41, 1), relache(50, 0x41, 3), appui(60, 0x41, 2), tour(200)},
     {"0 k 41 1e 0", "50 k 41 1e 2"}},
    {"relachement_garde_par_0xa0_tenue", kUs, false,
     {appui(0, 0xA0, 1), appui(10, 0x10, 2), relache(100, 0x10, 3), relache(200, 0xA0, 4)},
     {"0 k a0 2a 0", "10 k 10 2a 0", "200 k a0 2a 2"}},
    {"repetition_et_vieux_doublon", kUs, false,
     {appui(0, 0x41, 1), appui(30, 0x41, 3), appui(35, 0x41, 2), relache(100, 0x41, 4)},
     {"0 k 41 1e 0", "30 k 41 1e 0", "100 k 41 1e 2"}},
    {"relachement_plus_ancien_que_l_appui_ecarte", kUs, false,
     {appui(0, 0x41, 5), relache(50, 0x41, 4), relache(60, 0x41, 6)},
     {"0 k 41 1e 0", "60 k 41 1e 2"}},
    {"numeros_hors_plage", kUs, false,
     {appui(0, 0, 1), appui(0, 255, 2), appui(0, 300, 3), relache(10, 0, 4), tour(100)},
     {}},
    {"main_perdue_touches_tenues", kUs, false,
     {appui(0, 0x41, 1), appui(10, 0xA2, 2), relache(20, 0x41, 3), mainPerdue(2600),
      mainPerdue(2700)},
     {"0 k 41 1e 0", "10 k a2 1d 0", "2600 k 41 1e 2", "2600 k a2 1d 2"}},
    {"azerty_lettre_chiffre_altgr_morte_absente", kFrancais, false,
     {car(0, 'a'), car(100, '1'), car(200, '@'), car(300, '^'), car(400, 0xF1), car(500, 0xE9),
      tour(540)},
     {"0 k 41 10 0", "100 k 41 10 2", "100 k 10 2a 0", "100 k 31 2 0", "200 k 31 2 2",
      "200 k 10 2a 2", "200 k 0 40 4", "200 k 0 40 6", "300 k 0 5e 4", "300 k 0 5e 6",
      "400 k 0 f1 4", "400 k 0 f1 6", "500 k 32 3 0", "540 k 32 3 2"}},
    {"azerty_verr_maj", kFrancais, true,
     {car(0, 'a'), car25(100, 'a'), tour(140), car25(200, '@'), car25(300, 0xF1)},
     {"0 k 0 61 4", "0 k 0 61 6", "100 k 41 10 0", "140 k 41 10 2"}},
    {"caractere_pendant_un_modificateur_tenu", kFrancais, false,
     {appui(0, 0xA2, 1), car(10, 'a'), car25(20, 'c'), tour(60), relache(100, 0xA2, 2)},
     {"0 k a2 1d 0", "10 k 0 61 4", "10 k 0 61 6", "20 k 43 2e 0", "60 k 43 2e 2",
      "100 k a2 1d 2"}},
    {"maj_pour_caractere_deja_tenue", kUs, false,
     {appui(0, 0xA0, 1), car25(10, 'A'), tour(50), relache(100, 0xA0, 2)},
     {"0 k a0 2a 0", "10 k 41 1e 0", "50 k 41 1e 2", "100 k a0 2a 2"}},
    {"combinaison_ctrl_c", kUs, false,
     {comb(0, 5), tour(39), tour(40)},
     {"0 k 11 1d 0", "0 k 43 2e 0", "40 k 43 2e 2", "40 k 11 1d 2"}},
    {"combinaison_quand_le_telephone_tient_ctrl", kUs, false,
     {appui(0, 0xA2, 1), comb(10, 5), tour(50), comb(60, 7), tour(200)},
     {"0 k a2 1d 0", "10 k 43 2e 0", "50 k 43 2e 2"}},
    {"touche_de_place_w_sur_azerty", kFrancais, false,
     {appui(0, 151, 1), relache(50, 151, 2)},
     {"0 k 5a 11 0", "50 k 5a 11 2"}},
    {"ctrl_droit_etendu_ctrl_gauche_par_la_disposition", kUs, false,
     {appui(0, 0xA3, 1), appui(0, 0xA2, 2), relache(50, 0xA3, 3), relache(50, 0xA2, 4)},
     {"0 k a3 1d 1", "0 k a2 1d 0", "50 k a3 1d 3", "50 k a2 1d 2"}},
};

// The scenario name becomes the end of the test name, so it must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clavier, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const auto& i) { return std::string(i.param.nom); });

// Each group of steps uses its own keys and is meant to raise one counter, so a wrong count points
// to the rule that changed.
TEST(Clavier, TallyOfTheScenarios) {
  test::BancClavier banc;
  banc.jouer({relache(0, 0x41, 2), appui(5, 0x41, 1),                        // tap replayed
              appui(100, 0x42, 3), relache(110, 0x42, 4),                    // deferred
              appui(200, 0x43, 5), relache(250, 0x43, 7), appui(260, 0x43, 6),  // late press
              appui(300, 0xA0, 8), appui(310, 0x10, 9), relache(400, 0x10, 10),  // held back
              appui(500, 0x44, 11), mainPerdue(3100)});
  const clavier::Bilan& b = banc.planificateur.bilan();
  EXPECT_EQ(b.appuisPerdusRejoues, 1u);
  // This is the release of 0x41 at 0, which came before its press; the same pair also counts as
  // one replayed press above.
  EXPECT_EQ(b.relachesSansAppui, 1u);
  EXPECT_EQ(b.relachesRetardes, 1u);
  // Press 6 of 0x43 arrives at 260, after release 7 has been applied, so it is dropped instead of
  // leaving the key stuck down.
  EXPECT_EQ(b.appuisEnRetardEcartes, 1u);
  EXPECT_EQ(b.relachesGardees, 1u);
  // The six are 0x41, 0x42, 0x43, 0xA0, 0x10 and 0x44; the late press of 0x43 adds nothing.
  EXPECT_EQ(b.touchesInjectees, 6u);
  EXPECT_EQ(b.relachesForcees, 2u);  // 0xA0 and 0x44 still held
  EXPECT_EQ(banc.toutRelache, 1);
  // The state lasts from the forced release until the next press, here 0x45 at 3200.
  EXPECT_TRUE(banc.planificateur.relacheDOffice());
  banc.faire(appui(3200, 0x45, 12));
  EXPECT_FALSE(banc.planificateur.relacheDOffice());
}

// Turning the count off must affect the tally alone: A and x still go down and up, which makes the
// four events, the last one forced by the lost hand.
TEST(Clavier, NothingCountedOffTheOrdinaryDesktop) {
  test::BancClavier banc;
  banc.planificateur.compter(false);
  banc.jouer({appui(0, 0x41, 1), relache(5, 0x41, 2), car(10, 'x'), mainPerdue(5000)});
  const clavier::Bilan& b = banc.planificateur.bilan();
  EXPECT_EQ(b.touchesInjectees, 0u);
  EXPECT_EQ(b.relachesRetardes, 0u);
  EXPECT_FALSE(b.texteParTouche);
  EXPECT_EQ(b.relachesForcees, 0u);
  EXPECT_EQ(banc.journal().size(), 4u);  // the keys still go out
}

TEST(Clavier, RefusedSendInputDoesNotStopTheRest) {
  // The refusal flag belongs to the thread, so the scenario runs in a new one, where no earlier
  // test can have set it. The ASSERT below leaves only this lambda when it fails.
  std::thread([] {
    test::BancClavier banc;
    EXPECT_FALSE(clavierWindows::refusDuFil());
    banc.poste.refuser(2);
    banc.jouer({appui(0, 0xA0, 1), appui(100, 0x41, 2), relache(200, 0x41, 3),
                relache(300, 0xA0, 4)});
    ASSERT_EQ(banc.journal().size(), 4u);
    EXPECT_FALSE(banc.poste.journal[0].refuse);
    EXPECT_TRUE(banc.poste.journal[1].refuse);
    EXPECT_FALSE(banc.poste.journal[3].refuse);
    EXPECT_TRUE(clavierWindows::refusDuFil());
    EXPECT_NE(clavier::ligne(banc.planificateur.bilan(), clavierWindows::refusDuFil())
                  .find("refus de Windows oui"),
              std::string::npos);
  }).join();
  // Another thread (another session) does not see the refusal.
  std::thread([] { EXPECT_FALSE(clavierWindows::refusDuFil()); }).join();
}

// Modifiers pressed by the planner itself are tracked apart from the keys the phone holds, and
// losing the hand must release both kinds.
TEST(Clavier, OwnModifiersAreReleasedWithEverything) {
  test::BancClavier banc;
  clavier::Sortie s;
  // The mask has 1 for Ctrl, 2 for Shift, 4 for Alt and 8 for Win, so 0x0B is 1 + 2 + 8. The
  // result holds the modifiers that were really pressed by this call.
  EXPECT_EQ(banc.planificateur.presserModificateurs(0x0B, s), 0x0B);  // Ctrl, Shift, Win
  clavierWindows::injecter(s, banc.poste);
  banc.faire(appui(0, 0xA4, 1));                                       // the phone's Alt
  clavier::Sortie s2;
  // 0x06 asks for Shift and Alt. Both are already down, one by the planner and one by the phone,
  // so nothing is pressed and the planner does not become owner of the phone's Alt.
  EXPECT_EQ(banc.planificateur.presserModificateurs(0x06, s2), 0);  // Shift own, Alt held
  banc.faire(mainPerdue(3000));
  // The forced release starts with the phone's key, then takes the planner's own modifiers in the
  // order they were pressed. Win is an extended key, hence 1 going down and 3 going up.
  EXPECT_EQ(banc.journal(),
            (std::vector<std::string>{"0 k 11 1d 0", "0 k 10 2a 0", "0 k 5b 5b 1", "0 k a4 38 0",
                                      "3000 k a4 38 2", "3000 k 11 1d 2", "3000 k 10 2a 2",
                                      "3000 k 5b 5b 3"}));
  EXPECT_EQ(banc.planificateur.modificateursPropres(), 0);
  EXPECT_EQ(banc.planificateur.bilan().relachesForcees, 4u);
}

// An explicit release undoes the presses from last to first: Win, Alt, Shift, Ctrl. This differs
// from the forced release, which keeps the order of pressing.
TEST(Clavier, ReleaseOfOwnModifiersInReverseOrder) {
  clavier::Planificateur p;
  clavier::Sortie s;
  p.presserModificateurs(0x0F, s);
  clavier::Sortie r;
  p.relacherModificateurs(0x0F, r);
  ASSERT_EQ(r.evenements.size(), 4u);
  EXPECT_EQ(r.evenements[0].code.vk, 0x5B);
  EXPECT_EQ(r.evenements[1].code.vk, 0x12);
  EXPECT_EQ(r.evenements[2].code.vk, 0x10);
  EXPECT_EQ(r.evenements[3].code.vk, 0x11);
  clavier::Sortie rien;
  // Nothing is owned any more, so a repeated release must not send key-up events for keys the user
  // may be holding.
  p.relacherModificateurs(0x0F, rien);
  EXPECT_TRUE(rien.evenements.empty());
}

// The four places are those of W, A, S and D on a US keyboard. The same places give Z, Q, S and D
// on the French layout, so the virtual keys follow the layout while the positions stay put.
TEST(ClavierWindows, PlaceLettersOfTheLayouts) {
  auto& poste = entree::simulation::poste();
  poste.reinitialiser();
  clavierWindows::Devant d;
  d.disposition = d.langue = kFrancais;
  EXPECT_EQ(clavierWindows::lettresDesPlaces(d, poste),
            (std::array<std::uint8_t, 4>{0x5A, 0x51, 0x53, 0x44}));
  d.disposition = d.langue = kUs;
  EXPECT_EQ(clavierWindows::lettresDesPlaces(d, poste),
            (std::array<std::uint8_t, 4>{0x57, 0x41, 0x53, 0x44}));
}

TEST(ClavierWindows, NoForegroundUsesTheThreadsLayoutAndTypesUnicode) {
  auto& poste = entree::simulation::poste();
  poste.reinitialiser();
  // With no window in front, disposition stays 0, yet place 151 still resolves to Z (0x5A) because
  // the calling thread's layout is used instead.
  poste.dispositionDuFil = kFrancais;
  const clavierWindows::Devant d = clavierWindows::lireDevant(poste, poste);
  EXPECT_EQ(d.plan.present, 0);
  EXPECT_EQ(d.disposition, 0u);
  EXPECT_EQ(clavierWindows::code(151, d, poste), (clavier::Code{0x5A, 0x11, 0}));
  const clavier::Reponse r = clavierWindows::reponse('a', d, poste);
  // The key for 'a' is found, but the layout is only a fallback, so the character goes out as
  // Unicode rather than by a key that might give another letter.
  EXPECT_FALSE(r.dispositionConnue);
  EXPECT_TRUE(r.trouve);
  EXPECT_FALSE(clavier::frappe('a', r, false).parTouche);
}

TEST(ClavierWindows, LayoutOfTheForegroundThread) {
  auto& poste = entree::simulation::poste();
  // A window whose frame cannot be read is still typed into with its own
  // thread's layout, not the command thread's.
  for (const bool cadreLisible : {true, false}) {
    poste.reinitialiser();
    // The two threads get different layouts on purpose: with the US one, place 151 would give W
    // (0x57), so 0x5A shows that the window's thread was asked.
    poste.dispositionDuFil = kUs;
    entree::simulation::FenetreScriptee f;
    f.fil = 12;
    if (cadreLisible) f.rectangle = repere::Cadre{0, 0, 10, 10};
    poste.devant = f;
    poste.dispositions[12] = kFrancais;
    const clavierWindows::Devant d = clavierWindows::lireDevant(poste, poste);
    EXPECT_EQ(d.plan.fil, 12u) << cadreLisible;
    EXPECT_EQ(d.disposition, kFrancais) << cadreLisible;
    // The low 16 bits hold the language identifier, 0x040C for French; the rest of the value is
    // not compared.
    EXPECT_EQ(d.langue & 0xFFFF, 0x040Cu) << cadreLisible;
    EXPECT_EQ(clavierWindows::code(151, d, poste).vk, 0x5A) << cadreLisible;  // Z of AZERTY
  }
}

// Starts from an answer that allows typing by key and changes one condition per row, so a failing
// row names the condition at fault.
TEST(Clavier, ChoiceOfTyping) {
  clavier::Reponse base;
  base.dispositionConnue = base.trouve = true;
  base.vk = 0x41;
  base.balayage = 0x1E;
  struct Cas {
    const char* nom;
    std::uint16_t unite;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*changer)(clavier::Reponse&);
    bool tenus;
    bool parTouche;
    bool combinaison;  // frappeDeCombinaison gives a Frappe
  };
  // The last two columns differ where a key is a poor way to type text but still right for a
  // shortcut: half of a surrogate pair, a held modifier, Caps Lock, no scan code. A shift state of
  // 1 is Shift and can be typed by key; 6 is Ctrl + Alt, that is AltGr, and is refused by both.
  const Cas cas[] = {
      {"simple", 'a', [](clavier::Reponse&) {}, false, true, true},
      {"substitut", 0xD83D, [](clavier::Reponse&) {}, false, false, true},
      {"modificateur_tenu", 'a', [](clavier::Reponse&) {}, true, false, true},
      {"disposition_inconnue", 'a', [](clavier::Reponse& r) { r.dispositionConnue = false; },
       false, false, false},
      {"methode_de_saisie", 'a', [](clavier::Reponse& r) { r.langueMethodeSaisie = true; }, false,
       false, false},
      {"verr_maj", 'a', [](clavier::Reponse& r) { r.verrMaj = true; }, false, false, true},
      {"absent", 'a', [](clavier::Reponse& r) { r.trouve = false; }, false, false, false},
      {"morte", 'a', [](clavier::Reponse& r) { r.morte = true; }, false, false, false},
      {"maj", 'A', [](clavier::Reponse& r) { r.etatMaj = 1; }, false, true, true},
      {"altgr", 'a', [](clavier::Reponse& r) { r.etatMaj = 6; }, false, false, false},
      {"sans_balayage", 'a', [](clavier::Reponse& r) { r.balayage = 0; }, false, false, true},
  };
  for (const auto& c : cas) {
    clavier::Reponse r = base;
    c.changer(r);
    const clavier::Frappe f = clavier::frappe(c.unite, r, c.tenus);
    EXPECT_EQ(f.parTouche, c.parTouche) << c.nom;
    EXPECT_EQ(f.unite, c.unite) << c.nom;
    // avecMaj matters only when a key is used, so it is not checked for Unicode rows.
    if (f.parTouche) {
      EXPECT_EQ(f.avecMaj, r.etatMaj == 1) << c.nom;
    }
    // The held modifiers are not passed here: they are meant to combine with the key, so they
    // cannot rule it out.
    EXPECT_EQ(clavier::frappeDeCombinaison(c.unite, r).has_value(), c.combinaison) << c.nom;
  }
  // Japanese, Korean and simplified Chinese are typed through an input method, which would capture
  // key presses; French is not.
  EXPECT_TRUE(clavier::langueAvecMethodeDeSaisie(0x0411));
  EXPECT_TRUE(clavier::langueAvecMethodeDeSaisie(0x0412));
  EXPECT_TRUE(clavier::langueAvecMethodeDeSaisie(0x0804));
  EXPECT_FALSE(clavier::langueAvecMethodeDeSaisie(0x040C));
}

// The limit is exclusive: 2499 ms after the last sign the hand is still given, at 2500 it is not.
// A last time of -1 means there was none, since read as a time it would be only 101 ms old. When
// the first argument is true the hand is refused whatever the times.
TEST(Clavier, HandHeldUntil2500Ms) {
  EXPECT_FALSE(clavier::mainDonnee(false, -1, 100));
  EXPECT_TRUE(clavier::mainDonnee(false, 0, 2499));
  EXPECT_FALSE(clavier::mainDonnee(false, 0, 2500));
  EXPECT_FALSE(clavier::mainDonnee(true, 100, 200));
}

TEST(Clavier, TallyLine) {
  // Values 1 to 11 are all different, so two counters swapped in the line would show. They are
  // given by position, so the order of the fields in Bilan matters here.
  clavier::Bilan b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, true, false, true};
  EXPECT_EQ(clavier::ligne(b, false),
            "clavier: touches injectees 1, dont 2 avec au premier plan la fenetre en plein ecran "
            "de l'ecran affiche ; appuis redits 3 ; relachements retardes a 40 ms 4 ; en retard "
            "ecartes : appuis 5, relachements 6 ; appuis perdus rejoues en tape 7 ; relachements "
            "sans appui ignores 8 ; relachements gardes par une autre touche tenue 9 ; relaches "
            "d'office 10 ; sans code de balayage 11 ; texte par la touche oui, en Unicode non, "
            "devant un plein ecran oui ; refus de Windows non");
}

// After the key code come press (1) or release (0), then the Unicode mark and the code unit. An
// extended release gives 1 + 2 = 3 and a Unicode release 4 + 2 = 6; in Unicode form the virtual
// key is 0 and the unit takes the place of the scan code.
TEST(Clavier, InjectionForm) {
  EXPECT_EQ(clavier::versEntree({{0xA3, 0x1D, 1}, 0, 0, 0}), (clavier::Entree{0xA3, 0x1D, 3}));
  EXPECT_EQ(clavier::versEntree({{0x41, 0x1E, 0}, 1, 0, 0}), (clavier::Entree{0x41, 0x1E, 0}));
  EXPECT_EQ(clavier::versEntree({{}, 1, 1, 0x20AC}), (clavier::Entree{0, 0x20AC, 4}));
  EXPECT_EQ(clavier::versEntree({{}, 0, 1, 0x20AC}), (clavier::Entree{0, 0x20AC, 6}));
}

TEST(Clavier, MessageReaders) {
  std::vector<std::uint8_t> m(20, 0);
  m[8] = 9;  // sequence 9
  m[12] = 4;
  // The value 7 must read as a release, so the reader tests for non-zero and not for 1.
  m[13] = 0x41;
  m[15] = 7;
  EXPECT_EQ(clavier::lireTouche(m), (clavier::MessageTouche{0x41, true, 9}));
  m[15] = 0;
  EXPECT_EQ(clavier::lireTouche(m)->relache, false);
  // One byte too many is enough to refuse the message: the length must be exactly 20.
  m.push_back(0);
  EXPECT_FALSE(clavier::lireTouche(m));
  std::vector<std::uint8_t> c(15, 0);
  c[12] = 5;
  c[13] = 6;
  EXPECT_EQ(clavier::lireCombinaison(c), 6);
  // The length still fits a shortcut, so it is the nature alone that causes the refusal.
  c[12] = 4;
  EXPECT_FALSE(clavier::lireCombinaison(c));
  std::vector<std::uint8_t> u(19, 0);
  u[12] = 25;
  // The code unit is little-endian: bytes AC then 20 give 0x20AC.
  u[13] = 0xAC;
  u[14] = 0x20;
  EXPECT_EQ(clavier::lireCaractere(u), 0x20AC);
  // Natures 10 and 25 share one layout and one reader; the difference between them lies in how the
  // character is then typed.
  u[12] = 10;
  EXPECT_EQ(clavier::lireCaractere(u), 0x20AC);
  u.pop_back();
  EXPECT_FALSE(clavier::lireCaractere(u));
  EXPECT_FALSE(clavier::lireTouche({}));
}

}  // namespace

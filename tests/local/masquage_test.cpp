/*
 * Checks the rules that decide when the screen is masked, how the mask goes up and comes down, and
 * which window events call for putting it back on top. Times are passed in as plain numbers and
 * the window work goes to a recording platform, so nothing here waits or opens a window. Masque
 * drives that platform step by step, and the recorded order of calls is compared with the expected
 * one. The remaining rules are plain functions checked against tables, many of whose rows sit on
 * either side of a limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/masquage_decisions.h"

namespace {

TEST(Masquage, PresenceMaskAndAbandonRules) {
  const std::int64_t t = 1'000'000;
  struct Cas {
    bool actif;
    std::int64_t signe;
    std::int64_t maintenant;
    bool present;
  };
  // A sign of life counts while it is less than 5000 ms old: 4999 is present, 5000 is not. An
  // inactive session is never present, even with a sign 1 ms old.
  const Cas presence[] = {
      {true, t - 4999, t, true}, {true, t - 5000, t, false}, {true, -1, t, false},
      {true, t, t, true},        {false, t - 1, t, false},
  };
  for (const Cas& c : presence) {
    SCOPED_TRACE(c.maintenant - c.signe);
    EXPECT_EQ(masquage::telephonePresent(c.actif, c.signe, c.maintenant), c.present);
  }

  // With the phone present, having no instruction masks just as an explicit one does; only
  // kLaisserVisible leaves the screen visible.
  EXPECT_TRUE(masquage::doitMasquer(true, masquage::kAucuneConsigne, t - 10, t));
  EXPECT_TRUE(masquage::doitMasquer(true, masquage::kMasquer, t - 10, t));
  EXPECT_FALSE(masquage::doitMasquer(true, masquage::kLaisserVisible, t - 10, t));
  // The sign is 6000 ms old, so even an explicit instruction to mask no longer holds.
  EXPECT_FALSE(masquage::doitMasquer(true, masquage::kMasquer, t - 6000, t));

  EXPECT_EQ(masquage::consigneDuRapport(1), masquage::kMasquer);
  EXPECT_EQ(masquage::consigneDuRapport(0), masquage::kLaisserVisible);

  const std::int64_t debut = 500;
  struct Abandon {
    std::int64_t signe;
    std::int64_t maintenant;
    bool actif;
    bool abandonnee;
  };
  // Abandoned means more than 60000 ms of silence, exactly 60000 not being enough. With -1 as the
  // sign, the count runs from debut: 60500 is still fine, 60501 is not. Otherwise it runs from the
  // last sign, 9000, whatever debut is.
  const Abandon abandons[] = {
      {-1, debut + 60'000, true, false}, {-1, debut + 60'001, true, true},
      {9000, 9000 + 60'000, true, false}, {9000, 9000 + 60'001, true, true},
      {-1, debut + 999'999, false, false},
  };
  for (const Abandon& a : abandons) {
    SCOPED_TRACE(a.maintenant);
    EXPECT_EQ(masquage::sessionAbandonnee(a.actif, a.signe, debut, a.maintenant), a.abandonnee);
  }
}

// Records every call; `echoue` names the one step that fails.
class PlateformeEnregistree final : public masquage::Plateforme {
 public:
  std::vector<std::string> appels;
  std::string echoue;

  // The name is recorded before the answer is given, so a failing step still shows in the list. An
  // empty echoue matches no name, and every step succeeds.
  bool pas(const char* nom) {
    appels.emplace_back(nom);
    return echoue != nom;
  }
  bool systemeSaitExclure() override { return pas("systemeSaitExclure"); }
  bool creer() override { return pas("creer"); }
  bool exclureDeLaCapture() override { return pas("exclureDeLaCapture"); }
  bool exclusionConfirmee() override { return pas("exclusionConfirmee"); }
  bool exclureDesApercus() override { return pas("exclureDesApercus"); }
  bool montrer() override { return pas("montrer"); }
  bool transparenceConfirmee() override { return pas("transparenceConfirmee"); }
  void cacher() override { appels.emplace_back("cacher"); }
  void detruire() override { appels.emplace_back("detruire"); }
};

// What has to be undone depends on how far the mask got: nothing before the window exists,
// detruire once it does, and cacher before detruire once it has been shown.
TEST(Masquage, EveryFailingStepLeavesNoWindowAndRefuses) {
  using V = std::vector<std::string>;
  struct Cas {
    std::string echoue;
    masquage::Etat etat;
    V appels;
  };
  const Cas cas[] = {
      {"", masquage::kMasque,
       V{"systemeSaitExclure", "creer", "exclureDeLaCapture", "exclusionConfirmee",
         "exclureDesApercus", "montrer", "transparenceConfirmee"}},
      {"systemeSaitExclure", masquage::kRefuse, V{"systemeSaitExclure"}},
      {"creer", masquage::kRefuse, V{"systemeSaitExclure", "creer"}},
      {"exclureDeLaCapture", masquage::kRefuse,
       V{"systemeSaitExclure", "creer", "exclureDeLaCapture", "detruire"}},
      {"exclusionConfirmee", masquage::kRefuse,
       V{"systemeSaitExclure", "creer", "exclureDeLaCapture", "exclusionConfirmee", "detruire"}},
      // Previews and showing do not decide; the pointer test does.
      {"exclureDesApercus", masquage::kMasque,
       V{"systemeSaitExclure", "creer", "exclureDeLaCapture", "exclusionConfirmee",
         "exclureDesApercus", "montrer", "transparenceConfirmee"}},
      {"montrer", masquage::kMasque,
       V{"systemeSaitExclure", "creer", "exclureDeLaCapture", "exclusionConfirmee",
         "exclureDesApercus", "montrer", "transparenceConfirmee"}},
      {"transparenceConfirmee", masquage::kRefuse,
       V{"systemeSaitExclure", "creer", "exclureDeLaCapture", "exclusionConfirmee",
         "exclureDesApercus", "montrer", "transparenceConfirmee", "cacher", "detruire"}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.echoue);
    // A new platform and a new Masque for each row, because a refusal is remembered and would
    // spoil the next one. The platform is declared first so that it outlives the Masque pointing
    // to it.
    PlateformeEnregistree p;
    p.echoue = c.echoue;
    masquage::Masque m(&p);
    EXPECT_EQ(m.appliquer(true), c.etat);
    EXPECT_EQ(p.appels, c.appels);
    EXPECT_EQ(m.fenetreExiste(), c.etat == masquage::kMasque);
  }
}

TEST(Masquage, RefusalIsKeptUntilTheWishDropsAndMaskComesDownCleanly) {
  PlateformeEnregistree p;
  p.echoue = "exclusionConfirmee";
  masquage::Masque m(&p);
  ASSERT_EQ(m.appliquer(true), masquage::kRefuse);
  // Emptied so that the next check sees only the calls made from here on.
  p.appels.clear();
  EXPECT_EQ(m.appliquer(true), masquage::kRefuse);
  EXPECT_TRUE(p.appels.empty());  // not asked again while still wished
  EXPECT_EQ(m.appliquer(false), masquage::kNonMasque);
  EXPECT_TRUE(p.appels.empty());  // no window to take down
  // The cause of the refusal goes away only after the wish was dropped, and the next wish then
  // starts again from the first step.
  p.echoue.clear();
  EXPECT_EQ(m.appliquer(true), masquage::kMasque);
  p.appels.clear();
  // Already masked: repeating the wish must not touch the platform.
  EXPECT_EQ(m.appliquer(true), masquage::kMasque);
  EXPECT_TRUE(p.appels.empty());
  EXPECT_EQ(m.appliquer(false), masquage::kNonMasque);
  EXPECT_EQ(p.appels, (std::vector<std::string>{"cacher", "detruire"}));
  EXPECT_FALSE(m.fenetreExiste());
}

TEST(Masquage, WhichEventsThreatenTheMask) {
  struct Cas {
    masquage::Evenement ev;
    std::int32_t objet, enfant;
    bool racine;
    std::uint32_t style;
    bool propre;
    bool menace;
  };
  // A change of foreground window threatens the mask whatever the object, child or style. A shown
  // object does so only if object and child are 0, it is a root window and its style has bit 0x8;
  // other bits don't matter, so 0x88 counts and 0x80 doesn't. Our own process never does.
  const Cas cas[] = {
      {masquage::kPremierPlanChange, 5, 7, false, 0, false, true},
      {masquage::kPremierPlanChange, 0, 0, true, 8, true, false},  // our own process
      {masquage::kObjetMontre, 0, 0, true, 0x8, false, true},
      {masquage::kObjetMontre, 0, 0, true, 0x8 | 0x80, false, true},
      {masquage::kObjetMontre, 0, 0, true, 0x80, false, false},  // not topmost
      {masquage::kObjetMontre, 1, 0, true, 0x8, false, false},   // a child object
      {masquage::kObjetMontre, 0, 3, true, 0x8, false, false},
      {masquage::kObjetMontre, 0, 0, false, 0x8, false, false},  // not a root window
      {masquage::kObjetMontre, 0, 0, true, 0x8, true, false},
      {masquage::kAutreEvenement, 0, 0, true, 0x8, false, false},
  };
  for (std::size_t i = 0; i < std::size(cas); ++i) {
    SCOPED_TRACE(i);
    const Cas& c = cas[i];
    EXPECT_EQ(masquage::menace(c.ev, c.objet, c.enfant, c.racine, c.style, c.propre), c.menace);
  }
}

TEST(Masquage, SurfaceSlots) {
  struct Cas {
    masquage::Evenement ev;
    const char* classe;
    int case_;
  };
  // A foreground change gets slot 0 before the class is looked at, which is why the same tooltip
  // class gives 0 in one row and 3 in another. Other events go by the exact class name, and
  // unknown or empty names share slot 5.
  const Cas cas[] = {
      {masquage::kPremierPlanChange, "tooltips_class32", 0},
      {masquage::kObjetMontre, "TaskListThumbnailWnd", 1},
      {masquage::kObjetMontre, "#32768", 2},
      {masquage::kObjetMontre, "tooltips_class32", 3},
      {masquage::kAutreEvenement, "Shell_TrayWnd", 4},
      {masquage::kObjetMontre, "Shell_SecondaryTrayWnd", 4},
      {masquage::kObjetMontre, "shell_traywnd", 5},  // case-sensitive
      {masquage::kObjetMontre, "", 5},
      {masquage::kObjetMontre, "Notepad", 5},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.classe);
    EXPECT_EQ(masquage::surface(c.ev, c.classe), c.case_);
  }
}

// evenement() answers with the delay in ms before the mask is put back on top, 0 meaning at once
// and -1 that one is already due. faite() records when it was done and must follow for the next
// delay to be right.
TEST(Masquage, ReassertionsAtMostEverySixteenMs) {
  masquage::Reaffirmation r;
  EXPECT_EQ(r.evenement(100), 0);
  r.faite(100);
  // 100 + 16 - 105 = 11. The event at 110 falls within that wait and adds nothing.
  EXPECT_EQ(r.evenement(105), 11);
  EXPECT_EQ(r.evenement(110), -1);
  r.faite(116);
  // Counted from 116, the next is allowed at 132, 1 ms away.
  EXPECT_EQ(r.evenement(131), 1);
  r.faite(132);
  EXPECT_EQ(r.evenement(148), 0);  // 16 ms later: at once
  r.faite(148);
  EXPECT_EQ(r.evenement(140), 0);  // a clock behind the last one does not defer
}

}  // namespace

/*
 * Checks how bureau_entree::suivre moves a thread to the current input desktop and how quitter
 * undoes it. Both run against a fake system that numbers its handles and can be told to refuse
 * opening, naming, attaching or closing. The tests set those refusals between calls that share one
 * EtatFil, then compare the returned value, the name kept, the handles still open and the lines
 * written to the agent's log. The log is a real file, removed before each test.
 */
#include "agent/bureau_entree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/journal_agent.h"
#include "support.h"

namespace {

using bureau_entree::Bureau;

// Desktops by name; handles are numbered and tracked so that a test sees
// every handle that was left open or closed twice.
class FauxSysteme final : public bureau_entree::Systeme {
 public:
  std::string entree = "Default";  // "" : opening fails
  bool nomIllisible = false;
  unsigned long refus = 0;         // non-zero: attaching fails with it
  // Handles now open, with the name each desktop had when it was opened; a later change of
  // `entree` does not rename them.
  std::map<std::uintptr_t, std::string> ouverts;
  std::vector<std::string> rattachements;
  // Counts closings of a handle that is not in `ouverts`: closed twice, or never opened here.
  int fermeturesEnTrop = 0;

  Bureau ouvrirBureauEntree(unsigned long& erreur) override {
    if (entree.empty()) {
      erreur = 5;
      return nullptr;
    }
    // Numbers start at 1 and are not reused, so a valid handle is never null and a stale one
    // cannot pass for a newer one.
    ouverts[++suivant_] = entree;
    return reinterpret_cast<Bureau>(suivant_);
  }
  bool lireNom(Bureau b, char (&nom)[bureau_entree::kNomMax + 1]) override {
    if (nomIllisible) return false;
    const std::string& n = ouverts.at(reinterpret_cast<std::uintptr_t>(b));
    std::snprintf(nom, sizeof nom, "%s", n.c_str());
    // snprintf cuts a name that is too long, and the false result reports the cut.
    return n.size() <= bureau_entree::kNomMax;
  }
  Bureau bureauDuFil() override { return reinterpret_cast<Bureau>(kOrigine); }
  bool rattacher(Bureau b, unsigned long& erreur) override {
    const auto v = reinterpret_cast<std::uintptr_t>(b);
    // The original desktop is exempt from `refus`, so a refusal hits only desktops opened through
    // this fake.
    if (v != kOrigine && refus != 0) {
      erreur = refus;
      return false;
    }
    // at() throws for a handle already closed, so attaching to one fails the test.
    rattachements.push_back(v == kOrigine ? "(origine)" : ouverts.at(v));
    return true;
  }
  bool fermer(Bureau b, unsigned long& erreur) override {
    // The handle leaves the map even when `refusFermeture` then reports an error, so a failed
    // closing is not also counted as a leak.
    if (ouverts.erase(reinterpret_cast<std::uintptr_t>(b)) == 0) ++fermeturesEnTrop;
    if (refusFermeture == 0) return true;
    erreur = refusFermeture;
    return false;
  }
  unsigned long refusFermeture = 0;  // non-zero: closing "fails" with it

  static constexpr std::uintptr_t kOrigine = 0x9999;

 private:
  std::uintptr_t suivant_ = 0;
};

class BureauEntree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove(cheminJournalAgent(), ec);
  }
  static std::string journal() { return test::lireFichier(cheminJournalAgent()); }
  // Counts occurrences that do not overlap. `motif` must not be empty, or the search would never
  // advance.
  static std::size_t lignes(const std::string& motif) {
    const std::string j = journal();
    std::size_t n = 0;
    for (std::size_t i = 0; (i = j.find(motif, i)) != std::string::npos; i += motif.size()) ++n;
    return n;
  }
};

TEST_F(BureauEntree, FollowsTheInputDesktopAndKeepsOneHandle) {
  FauxSysteme s;
  bureau_entree::EtatFil etat;
  EXPECT_STREQ(etat.nom, "");
  struct Pas {
    std::string entree;
    bool change;
    const char* nom;
  };
  // All steps share one state, so each expected result depends on the row before: "Default" is a
  // change in the first row and none in the second.
  const std::vector<Pas> pas = {
      {"Default", true, "Default"},  {"Default", false, "Default"},
      {"Winlogon", true, "Winlogon"}, {"Winlogon", false, "Winlogon"},
      {"Default", true, "Default"},  {"", false, "Default"},  // open fails: nothing moves
      {"Default", false, "Default"},
  };
  for (const auto& p : pas) {
    s.entree = p.entree;
    EXPECT_EQ(bureau_entree::suivre(etat, s), p.change) << p.entree;
    EXPECT_STREQ(etat.nom, p.nom) << p.entree;
    // Only the handle of the desktop the thread is on stays open.
    ASSERT_EQ(s.ouverts.size(), 1u) << p.entree;
    EXPECT_EQ(s.ouverts.begin()->second, p.nom);
  }
  // Seven calls give three attachments: an unchanged desktop or a failed opening attaches nothing.
  EXPECT_EQ(s.rattachements, (std::vector<std::string>{"Default", "Winlogon", "Default"}));
  EXPECT_EQ(lignes("bureau: fil rattache a 'Default'\r\n"), 2u);
  EXPECT_EQ(lignes("bureau: fil rattache a 'Winlogon'\r\n"), 1u);
  EXPECT_EQ(s.fermeturesEnTrop, 0);
}

TEST_F(BureauEntree, RefusedAttachIsLoggedEveryTimeAndChangesNothing) {
  FauxSysteme s;
  bureau_entree::EtatFil etat;
  ASSERT_TRUE(bureau_entree::suivre(etat, s));
  s.entree = "Winlogon";
  s.refus = 170;  // ERROR_BUSY
  EXPECT_FALSE(bureau_entree::suivre(etat, s));
  EXPECT_FALSE(bureau_entree::suivre(etat, s));
  EXPECT_STREQ(etat.nom, "Default");
  EXPECT_EQ(lignes("bureau: rattachement a 'Winlogon' refuse (170) — le fil possede peut-etre une "
                   "fenetre\r\n"),
            2u);
  // Each refused call opened a "Winlogon" handle; one entry left shows that both were closed and
  // the old desktop's handle kept.
  ASSERT_EQ(s.ouverts.size(), 1u);
  EXPECT_EQ(s.ouverts.begin()->second, "Default");
  // Accepted again: the next call attaches.
  s.refus = 0;
  EXPECT_TRUE(bureau_entree::suivre(etat, s));
  EXPECT_STREQ(etat.nom, "Winlogon");

  // Refused on the very first attach: the thread has no desktop of ours.
  FauxSysteme t;
  bureau_entree::EtatFil neuf;
  t.refus = 5;
  EXPECT_FALSE(bureau_entree::suivre(neuf, t));
  EXPECT_EQ(neuf.bureau, nullptr);
  EXPECT_STREQ(neuf.nom, "");
  EXPECT_TRUE(t.ouverts.empty());
}

TEST_F(BureauEntree, FailedOpeningsAndClosingsAreLoggedOncePerCause) {
  FauxSysteme s;
  bureau_entree::EtatFil etat;
  ASSERT_TRUE(bureau_entree::suivre(etat, s));
  s.entree = "";  // the secure desktop refuses us (code 5)
  // Three failures with the same code give one line; the successful opening further down makes the
  // next failure count as new, hence two.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bureau_entree::suivre(etat, s));
  EXPECT_EQ(lignes("bureau: bureau d'entree inaccessible (5)\r\n"), 1u);
  s.entree = "Default";
  EXPECT_FALSE(bureau_entree::suivre(etat, s));  // open again, same desktop
  s.entree = "";
  EXPECT_FALSE(bureau_entree::suivre(etat, s));  // a new failure after a success
  EXPECT_EQ(lignes("bureau: bureau d'entree inaccessible (5)\r\n"), 2u);

  s.entree = "Winlogon";
  s.refusFermeture = 6;  // ERROR_INVALID_HANDLE
  // The move itself succeeded, so the call still reports a change although closing the old handle
  // failed.
  EXPECT_TRUE(bureau_entree::suivre(etat, s));
  EXPECT_EQ(lignes("bureau: fermeture d'un bureau impossible (6)\r\n"), 1u);
}

TEST_F(BureauEntree, UnreadableOrLongNames) {
  FauxSysteme s;
  bureau_entree::EtatFil etat;
  s.nomIllisible = true;
  EXPECT_TRUE(bureau_entree::suivre(etat, s));
  // An unreadable name is replaced by this fixed one, and the thread is attached all the same.
  EXPECT_STREQ(etat.nom, "inconnu");
  // Two unreadable desktops in a row look alike.
  EXPECT_FALSE(bureau_entree::suivre(etat, s));
  s.nomIllisible = false;
  s.entree = std::string(127, 'n');
  EXPECT_TRUE(bureau_entree::suivre(etat, s));
  EXPECT_EQ(std::strlen(etat.nom), 127u);
  EXPECT_EQ(s.ouverts.size(), 1u);
}

TEST_F(BureauEntree, LeavingPutsTheThreadBackAndClosesTheHandle) {
  FauxSysteme s;
  bureau_entree::EtatFil etat;
  bureau_entree::quitter(etat, s);  // never attached: nothing to do
  EXPECT_TRUE(s.rattachements.empty());

  ASSERT_TRUE(bureau_entree::suivre(etat, s));
  s.entree = "Winlogon";
  // This switch already closed the "Default" handle, so quitter has only the "Winlogon" one left
  // to close.
  ASSERT_TRUE(bureau_entree::suivre(etat, s));
  bureau_entree::quitter(etat, s);
  EXPECT_TRUE(s.ouverts.empty());
  EXPECT_EQ(s.fermeturesEnTrop, 0);
  // Back to the desktop the thread had before its first attach, and only
  // then closed.
  EXPECT_EQ(s.rattachements, (std::vector<std::string>{"Default", "Winlogon", "(origine)"}));
  EXPECT_EQ(etat.bureau, nullptr);
}

}  // namespace

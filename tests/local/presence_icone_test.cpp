// The icon's behaviour over a shell that records its calls and refuses them
// as the shell does: the image and tooltip follow the control state and the
// texts, an announcement waits for the icon, a refused icon is retried, and
// "TaskbarCreated" gets the icon back as it is now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/presence.h"
#include "local/presence_icone.h"
#include "local/textes.h"

namespace {

using presence::Icone;

std::string etroit(const std::u16string& t) {
  std::string s;
  for (char16_t c : t) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

// Refuses an add while not ready or while it already holds the icon, and an
// update of an icon it does not hold, as the shell does.
class CoquilleNotee final : public presence::Coquille {
 public:
  bool prete = true;   // whether the shell takes a new icon
  bool tient = false;  // whether it holds ours
  std::vector<std::string> appels;
  bool ajouter(bool prise, const std::u16string& bulle) override {
    const bool ok = prete && !tient;
    appels.push_back(std::string(ok ? "ajouter " : "ajout refuse ") + image(prise) + etroit(bulle));
    tient = tient || ok;
    return ok;
  }
  bool modifier(bool prise, const std::u16string& bulle) override {
    appels.push_back(std::string(tient ? "modifier " : "modification refusee ") + image(prise) +
                     etroit(bulle));
    return tient;
  }
  bool annoncer(bool prise, const std::u16string& bulle, const std::u16string& texte) override {
    appels.push_back("annonce " + image(prise) + etroit(bulle) + " : " + etroit(texte));
    return tient;
  }

 private:
  static std::string image(bool prise) { return prise ? "[2] " : "[1] "; }
};

class IconeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    presence::prendreAnnonceRemise();  // nothing left by another test
    textes::Propositions p;
    p.infobulle = u"Orvane";
    p.prise_en_main = u"Prise en main en cours";
    textes::remplacer(p);
  }
  void TearDown() override {
    const textes::Textes d;
    textes::remplacer({d.infobulle, d.prise_en_main, d.ouvrir, d.masque_1, d.masque_2});
  }
  CoquilleNotee coquille;
  Icone icone{&coquille};
};

TEST_F(IconeTest, ImageAndTooltipFollowTheControlStateAndTheTexts) {
  ASSERT_TRUE(icone.demarrer(false));
  icone.priseEnMain(false);  // unchanged: nothing sent
  icone.priseEnMain(true);
  textes::Propositions p;
  p.infobulle = u"Bureau";
  p.prise_en_main = u"Pilote";
  ASSERT_TRUE(textes::remplacer(p));
  icone.textesChanges();  // both lines at once
  icone.priseEnMain(false);
  const std::vector<std::string> attendu = {
      "ajouter [1] Orvane", "modifier [2] Orvane\nPrise en main en cours",
      "modifier [2] Bureau\nPilote", "modifier [1] Bureau"};
  EXPECT_EQ(coquille.appels, attendu);
  EXPECT_EQ(etroit(presence::detail::vu().infobulle), "Bureau");
  EXPECT_FALSE(presence::detail::vu().priseMontree);
}

TEST_F(IconeTest, AnnouncementWaitsForTheIconAndShowsOnce) {
  struct Cas {
    const char* nom;
    bool remiseAvantLeFil;  // handed over before the icon thread started
    bool barrePrete;        // the shell accepts the first add
  };
  const Cas cas[] = {{"remise_avant_le_fil", true, true},
                     {"remise_pendant_que_la_barre_manque", false, false},
                     {"remise_avant_le_fil_barre_pas_prete", true, false}};
  for (const auto& c : cas) {
    CoquilleNotee coq;
    coq.prete = c.barrePrete;
    Icone i(&coq);
    const auto remettre = [] {
      presence::remettreAnnonce(u"premiere");
      presence::remettreAnnonce(u"Mise a jour");  // replaces the one not yet taken
    };
    if (c.remiseAvantLeFil) remettre();
    EXPECT_EQ(i.demarrer(true), c.barrePrete) << c.nom;
    if (!c.remiseAvantLeFil) {
      remettre();
      i.annonceRemise();
    }
    std::vector<std::string> attendu;
    if (!c.barrePrete) {
      attendu.push_back("ajout refuse [2] Orvane\nPrise en main en cours");
      attendu.push_back("modification refusee [2] Orvane\nPrise en main en cours");
      EXPECT_TRUE(i.annonceEnAttente()) << c.nom;
      coq.prete = true;
      i.ticDeRepos();
    }
    attendu.push_back("ajouter [2] Orvane\nPrise en main en cours");
    attendu.push_back("annonce [2] Orvane\nPrise en main en cours : Mise a jour");
    i.ticDeRepos();     // added: nothing
    i.annonceRemise();  // nothing handed over: nothing
    coq.tient = false;  // the shell restarts without our icon
    i.barreRecreee();   // the icon comes back, the announcement does not
    attendu.push_back("ajouter [2] Orvane\nPrise en main en cours");
    EXPECT_EQ(coq.appels, attendu) << c.nom;
    EXPECT_FALSE(i.annonceEnAttente()) << c.nom;
  }
}

TEST_F(IconeTest, RefusedIconIsRetriedAtEachTickUntilTheShellTakesIt) {
  coquille.prete = false;
  EXPECT_FALSE(icone.demarrer(false));
  icone.priseEnMain(true);  // remembered, nothing sent before the icon exists
  icone.textesChanges();
  icone.ticDeRepos();
  coquille.prete = true;
  icone.ticDeRepos();
  EXPECT_TRUE(icone.ajoutee());
  const std::vector<std::string> attendu = {
      "ajout refuse [1] Orvane", "modification refusee [1] Orvane",
      "ajout refuse [2] Orvane\nPrise en main en cours",
      "modification refusee [2] Orvane\nPrise en main en cours",
      "ajouter [2] Orvane\nPrise en main en cours"};
  EXPECT_EQ(coquille.appels, attendu);
}

TEST_F(IconeTest, TaskbarCreatedGetsTheIconBackAsItIsNow) {
  ASSERT_TRUE(icone.demarrer(false));
  icone.priseEnMain(true);
  struct Cas {
    const char* nom;
    bool redemarree;  // the shell lost its icons
    bool prete;       // and takes new ones at once
    std::vector<std::string> attendu;
    bool ajoutee;
  };
  const std::string deux = "[2] Orvane\nPrise en main en cours";
  const Cas cas[] = {
      {"coquille_redemarree", true, true, {"ajouter " + deux}, true},
      // Broadcast while the shell still holds the icon: it refuses the add,
      // takes the update, and the icon keeps following the control state.
      {"icone_toujours_la", false, true, {"ajout refuse " + deux, "modifier " + deux}, true},
      {"coquille_pas_prete", true, false,
       {"ajout refuse " + deux, "modification refusee " + deux}, false},
  };
  for (const auto& c : cas) {
    coquille.appels.clear();
    if (c.redemarree) coquille.tient = false;
    coquille.prete = c.prete;
    icone.barreRecreee();
    EXPECT_EQ(coquille.appels, c.attendu) << c.nom;
    EXPECT_EQ(icone.ajoutee(), c.ajoutee) << c.nom;
    coquille.prete = true;
    icone.ticDeRepos();  // a refused icon is taken at the next tick
    EXPECT_TRUE(icone.ajoutee()) << c.nom;
  }
  coquille.appels.clear();
  icone.priseEnMain(false);
  EXPECT_EQ(coquille.appels, std::vector<std::string>{"modifier [1] Orvane"});
}

}  // namespace

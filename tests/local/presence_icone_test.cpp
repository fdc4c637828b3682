// The icon's behaviour over a shell that records its calls and can refuse
// them: the image and tooltip follow the control state and the texts, an
// announcement waits for the icon, a refused icon is retried, a restarted
// shell gets the icon back as it is now.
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

class CoquilleNotee final : public presence::Coquille {
 public:
  bool prete = true;  // whether the shell accepts an add
  std::vector<std::string> appels;
  bool ajouter(bool prise, const std::u16string& bulle) override {
    appels.push_back(std::string(prete ? "ajouter " : "ajout refuse ") + image(prise) + etroit(bulle));
    return prete;
  }
  bool modifier(bool prise, const std::u16string& bulle) override {
    appels.push_back("modifier " + image(prise) + etroit(bulle));
    return true;
  }
  bool annoncer(bool prise, const std::u16string& bulle, const std::u16string& texte) override {
    appels.push_back("annonce " + image(prise) + etroit(bulle) + " : " + etroit(texte));
    return true;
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
      EXPECT_TRUE(i.annonceEnAttente()) << c.nom;
      coq.prete = true;
      i.ticDeRepos();
    }
    attendu.push_back("ajouter [2] Orvane\nPrise en main en cours");
    attendu.push_back("annonce [2] Orvane\nPrise en main en cours : Mise a jour");
    i.ticDeRepos();     // added: nothing
    i.annonceRemise();  // nothing handed over: nothing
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
  const std::vector<std::string> attendu = {"ajout refuse [1] Orvane",
                                            "ajout refuse [2] Orvane\nPrise en main en cours",
                                            "ajouter [2] Orvane\nPrise en main en cours"};
  EXPECT_EQ(coquille.appels, attendu);
}

TEST_F(IconeTest, RestartedShellGetsTheIconBackAsItIsNow) {
  ASSERT_TRUE(icone.demarrer(false));
  icone.priseEnMain(true);
  coquille.appels.clear();
  icone.barreRecreee();
  EXPECT_EQ(coquille.appels, std::vector<std::string>{"ajouter [2] Orvane\nPrise en main en cours"});
  // A shell that restarts but is not ready yet: the tick takes over.
  coquille.prete = false;
  icone.barreRecreee();
  EXPECT_FALSE(icone.ajoutee());
  coquille.prete = true;
  icone.ticDeRepos();
  EXPECT_TRUE(icone.ajoutee());
  EXPECT_EQ(coquille.appels.size(), 3u);
}

}  // namespace

// The Linux stand-ins of the masking thread and of the icon, and what must
// survive a refused thread, a refused window and the process's exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "agent/journal_agent.h"
#include "local/fil_detache.h"
#include "local/masquage.h"
#include "local/masquage_fil.h"
#include "local/operations.h"
#include "local/presence.h"
#include "local/presence_icone.h"
#include "local/textes.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;

std::size_t lignes(const std::string& motif) {
  const std::string j = test::lireFichier(cheminJournalAgent());
  std::size_t n = 0;
  for (std::size_t i = 0; (i = j.find(motif, i)) != std::string::npos; i += motif.size()) ++n;
  return n;
}

bool attendreEtat(masquage::Etat e) {
  for (int i = 0; i < 60; ++i) {
    if (masquage::etatCourant() == e) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

TEST(MasqueLinux, WishIsAppliedAtTheNextTickAndDroppedAgain) {
  masquage::redessiner();  // before the thread: nothing to repaint
  EXPECT_EQ(masquage::detail::redessins(), 0);
  masquage::souhaiter(true);
  ASSERT_TRUE(attendreEtat(masquage::kMasque));
  const std::vector<std::string> montee = {"systemeSaitExclure", "creer", "exclureDeLaCapture",
                                           "exclusionConfirmee", "exclureDesApercus", "montrer",
                                           "transparenceConfirmee"};
  EXPECT_EQ(masquage::detail::appelsDeLaPlateforme(), montee);
  // New texts while masked ask for one repaint.
  api_locale::traiter("textes_du_poste", "{\"masque_1\":\"Autre texte\"}", {});
  EXPECT_EQ(masquage::detail::redessins(), 1);
  api_locale::traiter("textes_du_poste", "{\"masque_1\":\"Autre texte\"}", {});
  EXPECT_EQ(masquage::detail::redessins(), 1);
  masquage::souhaiter(false);
  ASSERT_TRUE(attendreEtat(masquage::kNonMasque));
  auto appels = masquage::detail::appelsDeLaPlateforme();
  ASSERT_EQ(appels.size(), montee.size() + 2);
  EXPECT_EQ(appels[montee.size()], "cacher");
  EXPECT_EQ(appels[montee.size() + 1], "detruire");
}

TEST(PresenceLinux, IconFollowsControlTextsAndAnnouncements) {
  presence::annoncer(u"premiere");
  presence::annoncer(u"avant");  // no icon yet: waits for it, replacing the first
  presence::priseEnMain(true);
  presence::demarrer();
  presence::demarrer();
  presence::priseEnMain(true);  // unchanged: nothing
  presence::priseEnMain(false);
  api_locale::traiter("textes_du_poste", "{\"infobulle\":\"Orvane bureau\"}", {});
  EXPECT_EQ(api_locale::traiter("annonce_du_poste", "{\"texte\":\"Mise \\u00e0 jour\"}", {}),
            "{\"ok\":true}\n");
  presence::retirer();
  const std::vector<std::string> attendu = {
      "ajouter Orvane\nPrise en main en cours", "annonce avant", "modifier Orvane",
      "modifier Orvane bureau",
      "annonce Mise \xC3\xA0 jour", "retirer"};
  EXPECT_EQ(presence::detail::appels(), attendu);
}

TEST(PresenceLinux, LaunchStartsTheProgramAsTheCurrentUser) {
  EXPECT_TRUE(presence::lancerSousLaPersonne(u"/bin/true", u"\"/bin/true\" -m desktop.launcher",
                                             u"/", 0));
  EXPECT_FALSE(presence::lancerSousLaPersonne(u"/nonexistent/pythonw", u"\"/nonexistent/pythonw\"",
                                              u"", 0));
}

TEST(MasqueLinux, AThreadTheSystemRefusesLeavesTheScreenVisibleAndIsTriedAgain) {
  local_fil::detail::refuserLesFils(true);
  EXPECT_NO_THROW(masquage::souhaiter(true));
  EXPECT_EQ(masquage::etatCourant(), masquage::kRefuse);
  masquage::souhaiter(true);  // still wished: the refusal is kept, not tried again
  EXPECT_EQ(lignes("masquage: fil refuse par le systeme"), 1u);
  masquage::souhaiter(false);
  EXPECT_EQ(masquage::etatCourant(), masquage::kNonMasque);
  local_fil::detail::refuserLesFils(false);
  masquage::souhaiter(true);  // a new wish: the thread starts now
  ASSERT_TRUE(attendreEtat(masquage::kMasque));
  masquage::souhaiter(false);
  EXPECT_TRUE(attendreEtat(masquage::kNonMasque));
}

TEST(MasqueLinux, WindowsRefusedAtTheStartAreTriedAgainEveryFiveSeconds) {
  int essais = 0, attentes = 0, refusVus = 0;
  std::vector<bool> premieres;
  masquage::fil::voulu().store(true);
  masquage::fil::preparerAvecReprise(
      [&](bool premiere) {
        premieres.push_back(premiere);
        return ++essais == 3;
      },
      [&] {
        ++attentes;
        if (masquage::fil::etat().load() == masquage::kRefuse) ++refusVus;
        if (attentes == 15) masquage::fil::voulu().store(false);
      });
  EXPECT_EQ(premieres, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(attentes, 2 * masquage::fil::kAttentesEntreEssais);
  EXPECT_EQ(refusVus, 15);  // refused while wished, then not masked
  EXPECT_EQ(masquage::fil::etat().load(), masquage::kNonMasque);
  EXPECT_EQ(lignes("masquage de nouveau disponible"), 1u);
}

// The texts, the announcement hand-over and the masking start are used by
// detached threads that run on while the process exits: they must still be
// usable after every static destructor ran. The check is registered before
// their first use, so it runs after their destructors would have.
ORVANE_ENFANT(apres_les_destructeurs) {
  std::atexit([] {
    const bool textes = textes::copie().infobulle == u"Orvane";
    presence::remettreAnnonce(u"tard");
    const bool annonce = presence::prendreAnnonceRemise() == u"tard";
    masquage::souhaiter(false);
    _exit(textes && annonce ? 0 : 3);
  });
  (void)textes::copie();
  presence::remettreAnnonce(u"tot");
  (void)presence::prendreAnnonceRemise();
  masquage::souhaiter(false);
  return 0;
}

TEST(ObjetsDesFils, OutliveTheStaticDestructors) {
  test::Enfant enfant("apres_les_destructeurs", {});
  ASSERT_TRUE(enfant.lance());
  EXPECT_EQ(enfant.attendre(), 0);
}

}  // namespace

// The Linux stand-ins of the masking thread and of the icon.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local/masquage.h"
#include "local/operations.h"
#include "local/presence.h"
#include "local/textes.h"

namespace {

using std::chrono::milliseconds;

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
  presence::annoncer(u"avant");  // no window yet: nothing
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
      "ajouter Orvane\nPrise en main en cours", "modifier Orvane", "modifier Orvane bureau",
      "annonce Mise \xC3\xA0 jour", "retirer"};
  EXPECT_EQ(presence::detail::appels(), attendu);
}

TEST(PresenceLinux, LaunchStartsTheProgramAsTheCurrentUser) {
  EXPECT_TRUE(presence::lancerSousLaPersonne(u"/bin/true", u"\"/bin/true\" -m desktop.launcher",
                                             u"/", 0));
  EXPECT_FALSE(presence::lancerSousLaPersonne(u"/nonexistent/pythonw", u"\"/nonexistent/pythonw\"",
                                              u"", 0));
}

}  // namespace

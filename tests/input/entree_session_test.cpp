// The factory the entry point installs as session::Entourage::creerPointeur:
// the session's screens and initial display reach the real pointer model.
#include "input/entree_session.h"

#include <gtest/gtest.h>

namespace {

TEST(EntreeSession, SessionScreensReachThePointerModel) {
  std::vector<DisplayInfo> affichages(2);
  affichages[0].id = 0;
  affichages[0].desktop = {-1280, -200, 0, 824};
  affichages[0].width = 1280;
  affichages[0].height = 1024;
  affichages[1].id = 1;
  affichages[1].desktop = {0, 0, 1920, 1080};
  affichages[1].width = 1920;
  affichages[1].height = 1080;
  affichages[1].primary = 1;
  session::Entourage e;
  e.creerPointeur = entree::creerPointeur;
  StreamSession s(0x42, "1.2.3.4", 1, 2, affichages, nullptr, std::move(e));
  auto* entree = dynamic_cast<entree::EntreeSession*>(s.modelePointeur.get());
  ASSERT_NE(entree, nullptr);
  EXPECT_EQ(entree->pointeur.ecrans(), ecransDe(affichages));
  EXPECT_EQ(entree->pointeur.ecranCourant(), 1);
  s.adopterEcrans({{7, 0, 0, 800, 600}});
  EXPECT_EQ(entree->pointeur.ecrans().size(), 1u);
}

}  // namespace

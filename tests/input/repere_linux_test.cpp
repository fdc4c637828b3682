// Reading the foreground window over the scripted stand-in: the frame
// falls back from DWM to GetWindowRect, a missing class is not a shell
// window, a missing client area stays zero, a window without a frame keeps
// its thread.
#include <gtest/gtest.h>

#include "input/poste_simule_linux.h"
#include "input/repere.h"

namespace {

using entree::simulation::FenetreScriptee;
using repere::Cadre;

TEST(PremierPlanLu, Steps) {
  auto& poste = entree::simulation::poste();
  struct Cas {
    const char* nom;
    std::optional<FenetreScriptee> fenetre;
    bool lu;
    std::uint8_t present;
    Cadre cadre;
    Cadre client;
    std::uint32_t fil;
  };
  FenetreScriptee complete;
  complete.fil = 33;
  complete.pid = 4242;
  complete.cadreDwm = Cadre{0, 0, 100, 50};
  complete.rectangle = Cadre{-7, 0, 107, 57};
  complete.classe = L"Shell_TrayWnd";
  complete.style = 0x01C00000;
  complete.client = Cadre{1, 2, 99, 49};
  FenetreScriptee sansDwm = complete;
  sansDwm.cadreDwm.reset();
  FenetreScriptee sansCadre = sansDwm;
  sansCadre.rectangle.reset();
  FenetreScriptee sansClient = complete;
  sansClient.client.reset();
  sansClient.classe.reset();
  const Cas cas[] = {
      {"aucune", std::nullopt, false, 0, {}, {}, 0},
      {"complete", complete, true, 1, {0, 0, 100, 50}, {1, 2, 99, 49}, 33},
      {"rectangle_sans_dwm", sansDwm, true, 1, {-7, 0, 107, 57}, {1, 2, 99, 49}, 33},
      {"ni_dwm_ni_rectangle", sansCadre, false, 0, {}, {}, 33},
      {"sans_client_ni_classe", sansClient, false, 1, {0, 0, 100, 50}, {}, 33},
  };
  for (const auto& c : cas) {
    poste.reinitialiser();
    poste.devant = c.fenetre;
    repere::PremierPlan p;
    p.present = 9;
    EXPECT_EQ(repere::lirePremierPlan(p, poste), c.lu) << c.nom;
    EXPECT_EQ(p.present, c.present) << c.nom;
    EXPECT_EQ(p.cadre, c.cadre) << c.nom;
    EXPECT_EQ(p.client, c.client) << c.nom;
    EXPECT_EQ(p.fil, c.fil) << c.nom;
    if (c.present) {
      EXPECT_EQ(p.propre, 1) << c.nom;
      EXPECT_EQ(p.agrandie, 1) << c.nom;
      EXPECT_EQ(p.titre, 1) << c.nom;
      EXPECT_EQ(p.coquille, c.fenetre->classe ? 1 : 0) << c.nom;
    }
  }
}

}  // namespace

// The session's pointer chain (planner, injector, model) over the Linux
// stand-in, whose simulated clock only moves when the test or a sleep moves it.
#pragma once

#include <vector>

#include "input/entree_session.h"
#include "input/poste_simule_linux.h"

namespace test {

// Builds pointer orders and a bench that passes them through a session's pointer chain on the
// simulated machine. The bench resets that machine, declares the screens, then starts on the first
// one, so the list must not be empty.
inline pointeur::Ordre ordre(std::uint16_t numero, std::uint8_t nature, std::int32_t ecran = 1,
                             std::int32_t x = 0, std::int32_t y = 0, std::uint8_t bouton = 0,
                             std::uint8_t modificateurs = 0, std::int32_t cumulX = 0,
                             std::int32_t cumulY = 0) {
  pointeur::Ordre o;
  o.numero = numero;
  o.nature = nature;
  o.ecran = ecran;
  o.x = x;
  o.y = y;
  o.bouton = bouton;
  o.modificateurs = modificateurs;
  o.cumulX = cumulX;
  o.cumulY = cumulY;
  return o;
}

struct BancPointeur {
  explicit BancPointeur(std::vector<pointeur::Ecran> ecrans = {{1, 0, 0, 1920, 1080}})
      : poste((entree::simulation::poste().reinitialiser(), entree::simulation::poste())),
        entree(poste, poste, poste) {
    entree.ecrans(std::move(ecrans));
    entree.ecranInitial(entree.pointeur.ecrans().front().id);
  }
  std::vector<std::string> journal() const { return poste.textes(); }
  void a(std::int64_t ms) {
    // A time already passed leaves the clock where it is.
    if (ms > poste.tempsMs()) poste.avancer(ms - poste.tempsMs());
  }

  entree::simulation::Poste& poste;
  entree::EntreeSession entree;
  // These references point into entree, so a copied bench would still drive the original's pointer
  // and injector.
  pointeur::Pointeur& ptr = entree.pointeur;
  InputInjector& inj = entree.injecteur;
};

}  // namespace test

// One session's remote input: its keyboard planner, its pointer injector and
// its pointer model, built together because the injector presses the
// planner's modifiers and the model drives the injector. The session sees
// it as its session::ModelePointeur; the entry point installs creerPointeur
// as session::Entourage::creerPointeur.
#pragma once

#include <memory>
#include <vector>

#include "input/clavier.h"
#include "input/input_injector.h"
#include "input/pointeur.h"
#include "session/session.h"

namespace entree {

class EntreeSession final : public session::ModelePointeur {
 public:
  // On the target's own calls.
  EntreeSession();
  EntreeSession(InputInjector::Poste& poste, clavierWindows::Systeme& clavier,
                repere::Systeme& fenetres);

  void ecrans(std::vector<pointeur::Ecran> liste) override;
  void ecranInitial(std::int32_t id) override;

  clavier::Planificateur planificateur;
  InputInjector injecteur;
  pointeur::Pointeur pointeur;
};

std::unique_ptr<session::ModelePointeur> creerPointeur();

}  // namespace entree

#include "input/entree_session.h"

namespace entree {

EntreeSession::EntreeSession()
    : EntreeSession(InputInjector::posteSysteme(), clavierWindows::systeme(), repere::systeme()) {}

EntreeSession::EntreeSession(InputInjector::Poste& poste, clavierWindows::Systeme& clavier,
                             repere::Systeme& fenetres)
    : injecteur(planificateur, poste, clavier, fenetres), pointeur(injecteur, {}) {}

void EntreeSession::ecrans(std::vector<pointeur::Ecran> liste) { pointeur.ecrans(std::move(liste)); }

void EntreeSession::ecranInitial(std::int32_t id) { pointeur.ecranInitial(id); }

std::unique_ptr<session::ModelePointeur> creerPointeur() {
  return std::make_unique<EntreeSession>();
}

}  // namespace entree

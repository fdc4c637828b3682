/*
 * Keeps one thread attached to the current input desktop. Each step of suivre opens that desktop
 * afresh and compares its name with the recorded one, then either closes the new handle or puts it
 * in place of the old one. Both suivre and quitter must run on the thread that owns the state,
 * since attaching acts on the calling thread.
 */
#include "agent/bureau_entree.h"

#include <cstring>

#include "agent/journal_agent.h"

namespace bureau_entree {
namespace {

void copierNom(char (&dest)[kNomMax + 1], const char* source) {
  std::size_t n = 0;
  while (n < kNomMax && source[n] != 0) {
    dest[n] = source[n];
    ++n;
  }
  dest[n] = 0;
}

void fermer(Systeme& systeme, Bureau bureau) {
  unsigned long erreur = 0;
  if (!systeme.fermer(bureau, erreur))
    agentLog("bureau: fermeture d'un bureau impossible (%lu)", erreur);
}

}  // namespace

bool suivre(EtatFil& etat, Systeme& systeme) {
  unsigned long erreurOuverture = 0;
  Bureau nouveau = systeme.ouvrirBureauEntree(erreurOuverture);
  if (nouveau == nullptr) {
    // A stored 0 means success, so a failure without a code needs another value to be logged, and
    // logged once.
    if (erreurOuverture == 0) erreurOuverture = ~0ul;  // failed without a code
    if (erreurOuverture != etat.echecOuverture)
      agentLog("bureau: bureau d'entree inaccessible (%lu)", erreurOuverture);
    etat.echecOuverture = erreurOuverture;
    return false;
  }
  etat.echecOuverture = 0;

  char nom[kNomMax + 1] = {};
  if (!systeme.lireNom(nouveau, nom)) copierNom(nom, "inconnu");
  nom[kNomMax] = 0;

  if (etat.bureau != nullptr && std::strcmp(etat.nom, nom) == 0) {
    fermer(systeme, nouveau);
    return false;
  }

  // Asked of the system only at the first attach; later the thread is already on a followed
  // desktop, so the first answer is carried over.
  Bureau origine = etat.bureau == nullptr ? systeme.bureauDuFil() : etat.origine;
  unsigned long erreur = 0;
  if (!systeme.rattacher(nouveau, erreur)) {
    agentLog("bureau: rattachement a '%s' refuse (%lu) — le fil possede peut-etre une fenetre", nom,
             erreur);
    fermer(systeme, nouveau);
    return false;
  }
  // The old handle is in use until the attach above succeeds, so it is closed only now.
  if (etat.bureau != nullptr) fermer(systeme, etat.bureau);
  etat.bureau = nouveau;
  etat.origine = origine;
  copierNom(etat.nom, nom);
  agentLog("bureau: fil rattache a '%s'", etat.nom);
  return true;
}

void quitter(EtatFil& etat, Systeme& systeme) {
  if (etat.bureau == nullptr) return;
  if (etat.origine != nullptr) {
    unsigned long erreur = 0;
    systeme.rattacher(etat.origine, erreur);
  }
  fermer(systeme, etat.bureau);
  etat.bureau = nullptr;
  etat.origine = nullptr;
  etat.nom[0] = 0;
}

}  // namespace bureau_entree

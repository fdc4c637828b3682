// The readers of the phone's input messages (kinds 3, 4, 5, 6, 10, 17, 25)
// over arbitrary plaintexts. A message a reader accepts must be admitted by
// the catalogue; accepted messages then drive the keyboard planner and the
// pointer model over the recording stand-in, so their arithmetic is fuzzed
// too (undefined behaviour traps).
#include <cstddef>
#include <cstdint>
#include <span>

#include "input/clavier.h"
#include "input/clavier_windows.h"
#include "input/entree_session.h"
#include "input/poste_simule_linux.h"
#include "session/messages_commande.h"

namespace {

void verifier(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

// The session, its planner and the clock are static, so state can carry over from one input to the
// next, and a trap may depend on earlier inputs as well as the last one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  if (taille > commande::kClairMax) return 0;
  static entree::simulation::Poste& poste = entree::simulation::poste();
  // Built once and never deleted. The second screen has a negative origin, left of and above the
  // first, so pointer arithmetic also meets negative coordinates.
  static entree::EntreeSession* entree = [] {
    auto* e = new entree::EntreeSession(poste, poste, poste);
    e->ecrans({{1, 0, 0, 1920, 1080}, {2, -1280, -200, 1280, 1024}});
    e->ecranInitial(1);
    return e;
  }();
  static std::int64_t maintenant = 0;
  poste.vider();
  maintenant += 7;
  poste.avancer(7);

  const std::span<const std::uint8_t> clair(donnees, taille);
  const auto entete = commande::lireEntete(clair);
  if (!entete) return 0;
  clavier::Planificateur& p = entree->planificateur;
  clavierWindows::Devant devant;
  clavier::Sortie s;
  // Called only once a reader has accepted the message, so a reader laxer than the catalogue traps
  // here.
  const auto admis = [&] { verifier(commande::messageAdmis(clair)); };

  if (const auto t = clavier::lireTouche(clair)) {
    admis();
    verifier(t->sequence == entete->sequence);
    if (t->relache)
      p.relache(t->touche, t->sequence, maintenant, s);
    else
      p.appui(t->touche, clavierWindows::code(t->touche, devant, poste), t->sequence, maintenant,
              false, s);
  }
  if (const auto c = clavier::lireCombinaison(clair)) {
    admis();
    p.combinaison(*c, [&](std::uint16_t vk) { return clavierWindows::code(vk, devant, poste); },
                  maintenant, s);
  }
  if (const auto u = clavier::lireCaractere(clair)) {
    admis();
    const clavier::Reponse r = clavierWindows::reponse(*u, devant, poste);
    p.caractere(clavier::frappe(*u, r, p.modificateursTenus() != 0), maintenant, false, s);
  }
  if (const auto e = pointeur::lireChoixEcran(clair)) {
    admis();
    // The low bit of the message's own number drives the flag, so both of its values get
    // exercised.
    entree->pointeur.selectionnerEcran(e->ecran, e->numero, (e->numero & 1) != 0);
  }
  if (const auto m = pointeur::lireMolette(clair)) {
    admis();
    entree->injecteur.scroll(m->horizontal, m->vertical);
  }
  if (entete->nature == commande::nature::kFenetrePointeur) {
    pointeur::Ordre ordres[pointeur::kOrdresMax];
    // Starting at -1, outside the valid range, exposes a reader that returns without setting the
    // count.
    int compte = -1;
    // The reader gets the body alone; taille must be at least kTailleEntete here, or the unsigned
    // subtraction would wrap.
    const auto lecture = pointeur::lireFenetrePointeur(donnees + commande::kTailleEntete,
                                                       taille - commande::kTailleEntete, ordres,
                                                       compte);
    verifier(compte >= 0 && compte <= pointeur::kOrdresMax);
    if (lecture == pointeur::kLue) {
      admis();
      entree->pointeur.appliquerFenetre(ordres, compte);
    } else {
      // A refused window must report no orders, so a caller cannot apply a partial list.
      verifier(compte == 0);
    }
  }
  clavierWindows::injecter(s, poste);
  // Runs for every input whose header was read, even if no reader accepted it; an odd size passes
  // true.
  clavierWindows::injecter(p.servir(maintenant, (taille & 1) != 0), poste);
  entree->pointeur.episodes().prendre();
  return 0;
}

// A bench that drives the keyboard planner the way the session's command
// thread does (avantEntree and its injection, then the handler and its
// injection; servir once per turn) over the Linux stand-in, and reads back
// the recorded events as "time text" lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/clavier.h"
#include "input/clavier_windows.h"
#include "input/poste_simule_linux.h"

namespace test {

// Plays timed steps through the keyboard planner and records what reaches the simulated machine.
// For a key, character or shortcut step, the planner first gives out what must precede the message
// and that is injected; then the step's own handler fills a second output, injected after it. Turn
// and lost-hand steps go to servir alone. The simulated machine is held by reference and reset by
// the constructor, so building a second bench wipes the log of the first.
struct Pas {
  enum Op : std::uint8_t { kAppui, kRelache, kCaractere, kAvecModificateurs, kCombinaison, kTour,
                           kMainPerdue } op;
  std::int64_t t;
  std::uint16_t valeur = 0;  // key number, code unit or shortcut code
  std::uint32_t sequence = 0;
};
inline Pas appui(std::int64_t t, std::uint16_t k, std::uint32_t s) { return {Pas::kAppui, t, k, s}; }
inline Pas relache(std::int64_t t, std::uint16_t k, std::uint32_t s) {
  return {Pas::kRelache, t, k, s};
}
inline Pas car(std::int64_t t, std::uint16_t u) { return {Pas::kCaractere, t, u, 0}; }
inline Pas car25(std::int64_t t, std::uint16_t u) { return {Pas::kAvecModificateurs, t, u, 0}; }
inline Pas comb(std::int64_t t, std::uint16_t c) { return {Pas::kCombinaison, t, c, 0}; }
inline Pas tour(std::int64_t t) { return {Pas::kTour, t}; }
inline Pas mainPerdue(std::int64_t t) { return {Pas::kMainPerdue, t}; }

class BancClavier {
 public:
  explicit BancClavier(clavierWindows::Disposition disposition = entree::simulation::kUs)
      : poste(entree::simulation::poste()) {
    poste.reinitialiser();
    entree::simulation::FenetreScriptee f;
    // The number 7 only has to match the index used in dispositions below, because the layout is
    // looked up by the window's thread.
    f.fil = 7;
    f.cadreDwm = repere::Cadre{0, 0, 800, 600};
    f.classe = L"Bloc";
    f.client = repere::Cadre{0, 0, 800, 600};
    poste.devant = f;
    poste.dispositions[7] = disposition;
    planificateur.compter(true);
  }

  void jouer(const std::vector<Pas>& pas) {
    for (const Pas& p : pas) faire(p);
  }

  void faire(const Pas& p) {
    // The clock never goes back: a step dated before the current time runs at the current time,
    // though the planner still receives p.t.
    if (p.t > poste.tempsMs()) poste.avancer(p.t - poste.tempsMs());
    const clavierWindows::Devant devant = clavierWindows::lireDevant(poste, poste);
    auto injecter = [&](const clavier::Sortie& s) { clavierWindows::injecter(s, poste); };
    switch (p.op) {
      case Pas::kTour:
      case Pas::kMainPerdue: {
        // The second argument is true on an ordinary turn and false once the hand is lost, which
        // makes the planner release all it still holds down.
        const clavier::Sortie s = planificateur.servir(p.t, p.op == Pas::kTour);
        injecter(s);
        if (s.toutRelache) ++toutRelache;
        return;
      }
      case Pas::kAppui:
      case Pas::kRelache:
        // The first argument is the nature of the message: 4 for a key, 5 for a shortcut, 10 or 25
        // for a character. If A and Shift wait until 140 to go up and B is pressed at 130, both
        // releases leave here, at 130, before B goes down.
        injecter(planificateur.avantEntree(4, p.valeur, p.op == Pas::kAppui));
        break;
      case Pas::kCaractere:
        injecter(planificateur.avantEntree(10, 0, false));
        break;
      case Pas::kAvecModificateurs:
        injecter(planificateur.avantEntree(25, 0, false));
        break;
      case Pas::kCombinaison:
        injecter(planificateur.avantEntree(5, 0, false));
        break;
    }
    clavier::Sortie s;
    switch (p.op) {
      case Pas::kAppui:
        planificateur.appui(p.valeur, clavierWindows::code(p.valeur, devant, poste), p.sequence,
                            p.t, false, s);
        break;
      case Pas::kRelache:
        planificateur.relache(p.valeur, p.sequence, p.t, s);
        break;
      case Pas::kCaractere: {
        const clavier::Reponse r = clavierWindows::reponse(p.valeur, devant, poste);
        // With a modifier held, frappe turns to Unicode, so that a held Ctrl does not make a
        // shortcut out of typed text.
        planificateur.caractere(
            clavier::frappe(p.valeur, r, planificateur.modificateursTenus() != 0), p.t, false, s);
        break;
      }
      case Pas::kAvecModificateurs: {
        const clavier::Reponse r = clavierWindows::reponse(p.valeur, devant, poste);
        // This nature keeps the held modifiers acting on the key. When frappeDeCombinaison gives
        // nothing, as for a character that needs AltGr, the step injects nothing more.
        if (const auto f = clavier::frappeDeCombinaison(p.valeur, r))
          planificateur.caractere(*f, p.t, false, s);
        break;
      }
      case Pas::kCombinaison:
        planificateur.combinaison(
            p.valeur, [&](std::uint16_t vk) { return clavierWindows::code(vk, devant, poste); },
            p.t, s);
        break;
      default:
        break;
    }
    injecter(s);
  }

  std::vector<std::string> journal() const {
    std::vector<std::string> l;
    for (const auto& e : poste.journal) l.push_back(std::to_string(e.instantMs) + " " + e.texte());
    return l;
  }

  entree::simulation::Poste& poste;
  clavier::Planificateur planificateur;
  int toutRelache = 0;
};

}  // namespace test

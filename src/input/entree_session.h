// One session's remote input: its keyboard planner, its pointer injector,
// its pointer model and its foreground follow-up, built together because the
// injector presses the planner's modifiers and the model drives the
// injector. The session sees it as its session::ModelePointeur and
// session::EntreeDistante; the entry point installs creerPointeur as
// session::Entourage::creerPointeur. Command thread only.
#pragma once

#include <memory>
#include <vector>

#include "input/clavier.h"
#include "input/input_injector.h"
#include "input/pointeur.h"
#include "input/repere.h"
#include "session/entree_distante.h"

namespace entree {

class EntreeSession final : public session::EntreeDistante {
 public:
  // On the target's own calls.
  EntreeSession();
  EntreeSession(InputInjector::Poste& poste, clavierWindows::Systeme& clavier,
                repere::Systeme& fenetres);

  void ecrans(std::vector<pointeur::Ecran> liste) override;
  void ecranInitial(std::int32_t id) override;

  void demarrer(std::uint64_t session) override;
  void tour(std::int64_t maintenantMs, bool mainDonnee) override;
  Effet message(std::span<const std::uint8_t> clair, std::int64_t maintenantMs,
                bool pause) override;
  void pause(bool oui) override;
  bool rapportPointeur(std::int64_t maintenantMs, std::array<std::uint8_t, 15>& corps) override;
  std::uint8_t formeCurseur() override;
  std::array<std::uint8_t, 4> lettresDesPlaces() override;
  std::uint8_t boutonsTenus() const override { return injecteur.boutonsTenus(); }
  void terminer(std::int64_t maintenantMs) override;

  clavier::Planificateur planificateur;
  InputInjector injecteur;
  pointeur::Pointeur pointeur;
  repere::Suivi suivi;

 private:
  void injecter(const clavier::Sortie& s) { clavierWindows::injecter(s, clavier_); }
  clavierWindows::Devant devant();
  bool devantPleinEcran(const clavierWindows::Devant& d) const;
  void noterDisposition(const clavierWindows::Devant& d);
  void dire(const std::string& ligne) const;

  clavierWindows::Systeme& clavier_;
  repere::Systeme& fenetres_;
  std::uint64_t session_ = 0;
  bool dispositionDite_ = false;
  bool refusFenetreDit_ = false;
};

std::unique_ptr<session::ModelePointeur> creerPointeur();

}  // namespace entree

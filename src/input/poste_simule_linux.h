// Linux stand-in for the input side of Windows: a keyboard layout port with
// a US and a French AZERTY layout, a scripted foreground window, a scripted
// cursor, and an injection sink that records every event in order with its
// time (a simulated clock that only sleeps advance) and can refuse event N.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/clavier_windows.h"
#include "input/input_injector.h"
#include "input/repere.h"

namespace entree::simulation {

inline constexpr clavierWindows::Disposition kUs = 0x04090409;
inline constexpr clavierWindows::Disposition kFrancais = 0x040C040C;

struct Evenement {
  enum Sorte : std::uint8_t { kClavier, kSouris, kPoser, kDormir } sorte = kClavier;
  std::int64_t instantMs = 0;
  clavier::Entree clavier;
  souris::Entree souris;
  std::int32_t x = 0, y = 0;  // kPoser
  std::uint32_t ms = 0;       // kDormir
  bool refuse = false;        // SendInput answered 0
  // "k 10 2a 0" (hex vk, scan, flags), "s 8001 17 30 0" (hex flags, dx, dy,
  // signed mouse data), "p 10 20", "z 40".
  std::string texte() const;
};

struct FenetreScriptee {
  std::uintptr_t poignee = 1;
  std::uint32_t fil = 1, pid = 100;
  std::optional<repere::Cadre> cadreDwm;
  std::optional<repere::Cadre> rectangle;
  std::optional<std::wstring> classe;
  std::uint32_t style = 0;
  std::optional<repere::Cadre> client;
};

class Poste final : public clavierWindows::Systeme,
                    public InputInjector::Poste,
                    public repere::Systeme {
 public:
  Poste();
  void reinitialiser();

  // --- script ---
  std::vector<Evenement> journal;
  // When set, every event goes here instead of `journal` (the development
  // agent writes them out or drops them, so a long run keeps no growing list).
  std::function<void(const Evenement&)> temoin;
  std::vector<std::string> textes() const;
  void vider() { journal.clear(); }
  // The n-th SendInput from now (1 = the next), keyboard or mouse, answers 0.
  void refuser(std::size_t n) { refus_.push_back(envois_ + n); }
  void avancer(std::int64_t ms) { tempsUs_ += ms * 1000; }
  std::int64_t tempsMs() const { return tempsUs_ / 1000; }

  std::optional<FenetreScriptee> devant;
  std::uint32_t pidPropre = 4242;
  std::map<std::uint32_t, clavierWindows::Disposition> dispositions;  // thread -> layout
  clavierWindows::Disposition dispositionDuFil = kUs;                 // the calling thread's
  bool verrMaj = false;

  std::map<int, int> metriques;
  bool positionLisible = true;
  std::int32_t curseurX = 0, curseurY = 0;
  bool infoLisible = true;
  std::uint32_t drapeauxCurseur = souris::kCurseurMontre;
  std::uintptr_t curseur = 0;  // 0: no image
  std::optional<repere::Cadre> confinement;
  std::uint32_t doubleClicMs = 500;
  std::int64_t sourisVuesValeur = 1;
  std::optional<std::int64_t> notification = 5;
  std::optional<std::int64_t> masque = 1;
  std::vector<std::uint16_t> curseursAbsents;  // LoadCursorW fails for these
  // The handle LoadCursorW gives for a standard cursor id.
  static std::uintptr_t poigneeCurseur(std::uint16_t idc) { return 0x10000u + idc; }

  // --- clavierWindows::Systeme ---
  clavierWindows::Disposition disposition(std::uint32_t fil) override;
  std::uint32_t mapVirtualKey(std::uint32_t code, std::uint32_t type,
                              clavierWindows::Disposition d) override;
  std::int16_t vkKeyScan(std::uint16_t unite, clavierWindows::Disposition d) override;
  std::int16_t etatTouche(int vk) override;
  std::uint32_t envoyer(const clavier::Entree& e) override;

  // --- InputInjector::Poste ---
  int metrique(int index) override;
  void envoyerSouris(const souris::Entree& e) override;
  bool poserCurseur(std::int32_t x, std::int32_t y) override;
  bool lirePosition(std::int32_t& x, std::int32_t& y) override;
  bool infoCurseur(std::uint32_t& drapeaux, std::uintptr_t& c) override;
  std::uintptr_t chargerCurseur(std::uint16_t idc) override;
  bool zoneConfinement(repere::Cadre& c) override;
  std::uint32_t tempsDoubleClic() override { return doubleClicMs; }
  void dormir(std::uint32_t ms) override;
  std::int64_t maintenantUs() override { return tempsUs_; }
  std::int64_t sourisVues() override { return sourisVuesValeur; }
  bool etatNotification(std::int64_t& e) override;
  bool masqueALaFrappe(std::int64_t& oui) override;

  // --- repere::Systeme ---
  Fenetre premierPlan() override;
  std::uint32_t filEtProcessus(Fenetre f, std::uint32_t& pid) override;
  bool cadreEtendu(Fenetre f, repere::Cadre& c) override;
  bool rectangle(Fenetre f, repere::Cadre& c) override;
  bool classe(Fenetre f, wchar_t* nom) override;
  std::uint32_t style(Fenetre f) override;
  bool client(Fenetre f, repere::Cadre& c) override;
  std::uint32_t processusCourant() override { return pidPropre; }

 private:
  bool envoi();
  void noter(const Evenement& ev);
  std::int64_t tempsUs_ = 0;
  std::size_t envois_ = 0;
  std::vector<std::size_t> refus_;
};

// The process's stand-in, behind the target's systeme() functions.
Poste& poste();

}  // namespace entree::simulation

// Pointer injection: what the pointer model needs of Windows (pointeur::
// Systeme), plus the wheel and the release of held buttons for the session.
//
// The logic runs over InputInjector::Poste, one method per Windows call
// (user32 on Windows, a recording stand-in on Linux); sleeps go through it
// too, so nothing here waits on real time in a test. One InputInjector per
// session, on its command thread only.
#pragma once

#include <array>
#include <cstdint>

#include "input/clavier.h"
#include "input/clavier_windows.h"
#include "input/pointeur.h"
#include "input/repere.h"

namespace forme_curseur {
struct Forme {
  std::uint16_t code;
  std::uint16_t idc;  // standard cursor id
};
inline constexpr std::array<Forme, 13> kIdc{{{1, 32512},
                                             {2, 32649},
                                             {3, 32513},
                                             {4, 32514},
                                             {5, 32650},
                                             {6, 32515},
                                             {7, 32648},
                                             {8, 32651},
                                             {9, 32646},
                                             {10, 32644},
                                             {11, 32645},
                                             {12, 32642},
                                             {13, 32643}}};
}  // namespace forme_curseur

namespace souris {
// MOUSEINPUT's dwFlags values and the metrics used here.
inline constexpr std::uint32_t kDeplacer = 0x0001;
inline constexpr std::uint32_t kGaucheBas = 0x0002;
inline constexpr std::uint32_t kGaucheHaut = 0x0004;
inline constexpr std::uint32_t kDroitBas = 0x0008;
inline constexpr std::uint32_t kDroitHaut = 0x0010;
inline constexpr std::uint32_t kMilieuBas = 0x0020;
inline constexpr std::uint32_t kMilieuHaut = 0x0040;
inline constexpr std::uint32_t kMolette = 0x0800;
inline constexpr std::uint32_t kMoletteH = 0x1000;
inline constexpr std::uint32_t kBureauVirtuel = 0x4000;
inline constexpr std::uint32_t kAbsolu = 0x8000;
inline constexpr std::int32_t kCranMolette = 120;  // WHEEL_DELTA

inline constexpr int kSourisPresente = 19;  // SM_MOUSEPRESENT
inline constexpr int kCxDoubleClic = 36;    // SM_CXDOUBLECLK
inline constexpr int kCyDoubleClic = 37;
inline constexpr int kXVirtuel = 76;        // SM_XVIRTUALSCREEN
inline constexpr int kYVirtuel = 77;
inline constexpr int kCxVirtuel = 78;
inline constexpr int kCyVirtuel = 79;

inline constexpr std::uint32_t kCurseurMontre = 1;    // CURSOR_SHOWING
inline constexpr std::uint32_t kCurseurSupprime = 2;  // CURSOR_SUPPRESSED

// One MOUSEINPUT (dwFlags, dx, dy, mouseData).
struct Entree {
  std::uint32_t drapeaux = 0;
  std::int32_t dx = 0, dy = 0;
  std::uint32_t donnee = 0;
  friend bool operator==(const Entree&, const Entree&) = default;
};

// The normalised absolute coordinate of pixel `p` on an axis starting at
// `origine` of `taille` pixels: the centre of the pixel, clamped to 0..65535.
std::int32_t normalise(std::int32_t p, std::int32_t origine, std::int32_t taille);
// The pause between the two clicks of a double click for a double-click
// time `t`: t / 4, or 10 ms when t is 40 or less.
std::uint32_t pauseDoubleClic(std::uint32_t t);
}  // namespace souris

class InputInjector final : public pointeur::Systeme {
 public:
  class Poste {
   public:
    virtual ~Poste() = default;
    virtual int metrique(int index) = 0;                 // GetSystemMetrics
    virtual void envoyerSouris(const souris::Entree& e) = 0;  // one SendInput
    virtual bool poserCurseur(std::int32_t x, std::int32_t y) = 0;  // SetCursorPos
    virtual bool lirePosition(std::int32_t& x, std::int32_t& y) = 0;  // GetCursorPos
    // GetCursorInfo: its flags and cursor handle (0: none).
    virtual bool infoCurseur(std::uint32_t& drapeaux, std::uintptr_t& curseur) = 0;
    virtual std::uintptr_t chargerCurseur(std::uint16_t idc) = 0;  // LoadCursorW; 0 on failure
    virtual bool zoneConfinement(repere::Cadre& c) = 0;  // GetClipCursor
    virtual std::uint32_t tempsDoubleClic() = 0;         // GetDoubleClickTime
    virtual void dormir(std::uint32_t ms) = 0;
    virtual std::int64_t maintenantUs() = 0;  // steady clock
    // Raw-input devices of type mouse; -1 when the list cannot be read.
    virtual std::int64_t sourisVues() = 0;
    virtual bool etatNotification(std::int64_t& etat) = 0;  // SHQueryUserNotificationState
    virtual bool masqueALaFrappe(std::int64_t& oui) = 0;    // SPI_GETMOUSEVANISH
  };
  // The target's calls.
  static Poste& posteSysteme();

  explicit InputInjector(clavier::Planificateur& planificateur, Poste& poste = posteSysteme(),
                         clavierWindows::Systeme& clavier = clavierWindows::systeme(),
                         repere::Systeme& fenetres = repere::systeme());

  bool position(std::int32_t& x, std::int32_t& y) override;
  bool poser(std::int32_t x, std::int32_t y) override;
  void deplacer(std::int32_t dx, std::int32_t dy) override;
  void bouton(std::uint8_t bouton, bool bas, std::uint8_t modificateurs) override;
  void clic(std::uint8_t bouton, std::uint8_t modificateurs) override;
  void doubleClic(std::uint8_t bouton, std::uint8_t modificateurs) override;
  std::uint8_t etatCurseur(pointeur::EtatCurseur& etat) override;
  bool confine() override;
  void releveCurseurCache(pointeur::ReleveCache& releve, const pointeur::Ecran& ecran) override;
  std::int64_t maintenantMs() override;
  pointeur::ReglageDoubleClic reglageDuDoubleClic() override;

  // Message kind 3.
  void scroll(std::int16_t horizontal, std::int16_t vertical);
  // Up inputs for every held button (left, right, middle); modifiers are the
  // planner's to release.
  void releaseHeldButtons();
  // Bit 0 left, 1 right, 2 middle.
  std::uint8_t boutonsTenus() const { return tenus_; }

 private:
  void injecter(const clavier::Sortie& s);
  void envoyerBouton(std::uint8_t bouton, bool bas);

  clavier::Planificateur& planificateur_;
  Poste& poste_;
  clavierWindows::Systeme& clavier_;
  repere::Systeme& fenetres_;
  std::array<std::uintptr_t, 14> curseurs_{};
  std::uint8_t tenus_ = 0;
};

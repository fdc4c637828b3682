// The keyboard planner: turns the phone's key, shortcut and character
// messages into an ordered list of key events for immediate injection. It
// knows nothing of Windows but virtual-key and scan-code numbers; the
// foreground layout and the injection itself are clavier_windows.h.
//
// One Planificateur per session, used by the session's command thread only;
// time is always an argument (steady milliseconds), nothing here waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace clavier {

// A key as it is injected. `balayage` is the set-1 scan code (low byte), 0
// when unknown; `etendu` 1 when the key carries the E0 prefix.
struct Code {
  std::uint16_t vk = 0;
  std::uint16_t balayage = 0;
  std::uint8_t etendu = 0;
  friend bool operator==(const Code&, const Code&) = default;
};

struct Evenement {
  Code code;                 // zero for a Unicode event
  std::uint8_t bas = 0;      // 1 press, 0 release
  std::uint8_t unicode = 0;  // 1: types `unite` instead of a key
  std::uint16_t unite = 0;   // UTF-16 code unit; 0 for a key event
  friend bool operator==(const Evenement&, const Evenement&) = default;
};

struct Sortie {
  std::vector<Evenement> evenements;
  // Set by servir when everything was released because the phone no longer
  // holds the keyboard; the session then also releases held mouse buttons.
  bool toutRelache = false;
};

// How one character is typed.
struct Frappe {
  bool parTouche = false;
  Code code;             // when parTouche
  bool avecMaj = false;  // when parTouche
  std::uint16_t unite = 0;
  friend bool operator==(const Frappe&, const Frappe&) = default;
};

// What the foreground layout says of a character.
struct Reponse {
  bool dispositionConnue = false;
  bool trouve = false;
  std::uint16_t vk = 0;
  std::uint16_t balayage = 0;
  std::uint8_t etendu = 0;
  std::uint8_t etatMaj = 0;  // high byte of the layout's answer: 1 Shift, 2 Ctrl, 4 Alt
  bool morte = false;
  bool langueMethodeSaisie = false;
  bool verrMaj = false;
};

struct Bilan {
  std::uint64_t touchesInjectees = 0;
  std::uint64_t dontPleinEcran = 0;
  std::uint64_t appuisRedits = 0;
  std::uint64_t relachesRetardes = 0;
  std::uint64_t appuisEnRetardEcartes = 0;
  std::uint64_t relachesEnRetardEcartes = 0;
  std::uint64_t appuisPerdusRejoues = 0;
  std::uint64_t relachesSansAppui = 0;
  std::uint64_t relachesGardees = 0;
  std::uint64_t relachesForcees = 0;
  std::uint64_t sansCodeDeBalayage = 0;
  bool texteParTouche = false;
  bool texteUnicode = false;
  bool texteDevantPleinEcran = false;
};

// Every injected key stays down at least this long.
inline constexpr std::int64_t kTenueMinMs = 40;
// The phone holds the keyboard while its last sign is younger than this.
inline constexpr std::int64_t kMainPerdueMs = 2500;

inline constexpr Code kMaj{0x10, 0x2A, 0};

namespace detail {
struct Ligne {
  std::uint16_t vk;
  std::uint16_t balayage;
  std::uint8_t etendu;
};
// The keys whose scan code does not depend on the layout, searched in order.
inline constexpr std::array<Ligne, 65> kTable{{
    {0x10, 0x2A, 0}, {0x11, 0x1D, 0}, {0x12, 0x38, 0},
    {0x5B, 0x5B, 1}, {0x5C, 0x5C, 1}, {0xA3, 0x1D, 1}, {0xA5, 0x38, 1},
    {0x08, 0x0E, 0}, {0x09, 0x0F, 0}, {0x0D, 0x1C, 0}, {0x1B, 0x01, 0}, {0x20, 0x39, 0},
    {0x21, 0x49, 1}, {0x22, 0x51, 1}, {0x23, 0x4F, 1}, {0x24, 0x47, 1}, {0x25, 0x4B, 1},
    {0x26, 0x48, 1}, {0x27, 0x4D, 1}, {0x28, 0x50, 1}, {0x2D, 0x52, 1}, {0x2E, 0x53, 1},
    {0x60, 0x52, 0}, {0x61, 0x4F, 0}, {0x62, 0x50, 0}, {0x63, 0x51, 0}, {0x64, 0x4B, 0},
    {0x65, 0x4C, 0}, {0x66, 0x4D, 0}, {0x67, 0x47, 0}, {0x68, 0x48, 0}, {0x69, 0x49, 0},
    {0x6A, 0x37, 0}, {0x6B, 0x4E, 0}, {0x6D, 0x4A, 0}, {0x6E, 0x53, 0},
    {0x6F, 0x35, 1},
    {0x70, 0x3B, 0}, {0x71, 0x3C, 0}, {0x72, 0x3D, 0}, {0x73, 0x3E, 0}, {0x74, 0x3F, 0},
    {0x75, 0x40, 0}, {0x76, 0x41, 0}, {0x77, 0x42, 0}, {0x78, 0x43, 0}, {0x79, 0x44, 0},
    {0x7A, 0x57, 0}, {0x7B, 0x58, 0},
    {0x7C, 0x64, 0}, {0x7D, 0x65, 0}, {0x7E, 0x66, 0}, {0x7F, 0x67, 0}, {0x80, 0x68, 0},
    {0x81, 0x69, 0}, {0x82, 0x6A, 0}, {0x83, 0x6B, 0}, {0x84, 0x6C, 0}, {0x85, 0x6D, 0},
    {0x86, 0x6E, 0}, {0x87, 0x76, 0},
    {151, 0x11, 0}, {152, 0x1E, 0}, {153, 0x1F, 0}, {154, 0x20, 0},
}};

}  // namespace detail

struct Modificateur {
  std::uint8_t bit;
  std::uint16_t vk;
};
// The keys the planner presses for a modifier bit, in this order.
inline constexpr std::array<Modificateur, 4> kModificateurs{
    {{1, 0x11}, {2, 0x10}, {4, 0x12}, {8, 0x5B}}};

struct Combinaison {
  std::uint16_t code;
  std::uint16_t modificateur;
  std::uint16_t touche;
};
inline constexpr std::array<Combinaison, 2> kCombinaisons{{{5, 0x11, 0x43}, {6, 0x11, 0x56}}};

// The place keys: where W, A, S, D sit on a US keyboard, whatever the layout.
namespace lettres {
inline constexpr std::array<std::uint16_t, 4> kOrdre{151, 152, 153, 154};
}

// The kTable row of `vk`, or {vk, 0, 0} when it has none.
Code codeEcrit(std::uint16_t vk);
// 1 Ctrl, 2 Shift, 4 Alt, 8 Windows, 0 for any other key.
std::uint8_t bitModificateur(std::uint16_t vk);
// Japanese, Korean or Chinese primary language (low 10 bits).
bool langueAvecMethodeDeSaisie(std::uint16_t langue);
// By key only when the layout types the unit plainly (no AltGr, no dead key,
// no Caps Lock, no modifier held by the phone, a known scan code).
Frappe frappe(std::uint16_t unite, const Reponse& r, bool modificateursTenus);
// The looser test of a character typed within a combination.
std::optional<Frappe> frappeDeCombinaison(std::uint16_t unite, const Reponse& r);
// Whether the phone holds the keyboard: not paused, a sign seen (dernierSigne
// >= 0) and younger than kMainPerdueMs.
bool mainDonnee(bool pause, std::int64_t dernierSigne, std::int64_t maintenant);

// The keyboard input as Windows takes it (KEYBDINPUT's wVk, wScan, dwFlags).
struct Entree {
  std::uint16_t vk = 0;
  std::uint16_t balayage = 0;
  std::uint32_t drapeaux = 0;
  friend bool operator==(const Entree&, const Entree&) = default;
};
inline constexpr std::uint32_t kEtendue = 0x0001;   // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kRelache = 0x0002;   // KEYEVENTF_KEYUP
inline constexpr std::uint32_t kUnicode = 0x0004;   // KEYEVENTF_UNICODE
Entree versEntree(const Evenement& e);

// The end-of-session tally line (without the session prefix).
std::string ligne(const Bilan& b, bool refus);

class Planificateur {
 public:
  struct Differe {
    Evenement evenement;  // a release
    std::int64_t echeance = 0;
  };

  void appui(std::uint16_t touche, Code code, std::uint32_t sequence, std::int64_t maintenant,
             bool pleinEcran, Sortie& sortie);
  void relache(std::uint16_t touche, std::uint32_t sequence, std::int64_t maintenant,
               Sortie& sortie);
  void caractere(const Frappe& f, std::int64_t maintenant, bool pleinEcran, Sortie& sortie);
  // Kind 5. `codeDe(vk)` gives the clavier::Code of a virtual key under the
  // foreground layout.
  template <class CodeDe>
  void combinaison(std::uint16_t code, CodeDe codeDe, std::int64_t maintenant, Sortie& sortie);
  // Before the handler of every message that passed the session's filters.
  Sortie avantEntree(std::uint8_t nature, std::uint16_t touche, bool appui);
  // Once per turn of the command loop, and once when it ends.
  Sortie servir(std::int64_t maintenant, bool mainDonnee);
  void toutRelacher(Sortie& sortie);
  // The modifiers that go with mouse buttons; returns the bits actually pressed.
  std::uint8_t presserModificateurs(std::uint8_t bits, Sortie& sortie);
  void relacherModificateurs(std::uint8_t bits, Sortie& sortie);
  // OR of the modifier bits of the keys the phone holds (own ones excluded).
  std::uint8_t modificateursTenus() const;
  void differer(Code code, std::int64_t echeance);

  // Whether the tally moves (the session sets it every turn: on the
  // ordinary desktop only).
  void compter(bool oui) { compter_ = oui; }
  const Bilan& bilan() const { return bilan_; }
  // Set when everything was released while the phone held keys; cleared by
  // the next new press. Read by the pointer report.
  bool relacheDOffice() const { return relacheDOffice_; }
  std::uint8_t modificateursPropres() const { return propres_; }
  std::size_t tenues() const { return tenues_.size(); }
  std::size_t differes() const { return differes_.size(); }

 private:
  struct Tenue {
    std::uint16_t touche;
    Code code;
    std::uint32_t sequence;
    std::int64_t appui;
  };
  struct EtatTouche {
    bool relacheVue = false;
    bool relacheAppliquee = false;
    std::uint32_t sequenceRelache = 0;
  };

  int indexTenue(std::uint16_t touche) const;
  bool gardee(const Code& c) const;
  void emettre(Sortie& s, const Code& c, bool bas);
  void emettreRelache(Sortie& s, const Evenement& e);
  void vider(std::size_t combien, Sortie& s);

  std::vector<Tenue> tenues_;
  std::deque<Differe> differes_;
  std::array<EtatTouche, 256> etats_{};
  std::uint8_t propres_ = 0;
  bool relacheDOffice_ = false;
  bool compter_ = false;
  Bilan bilan_;
};

template <class CodeDe>
void Planificateur::combinaison(std::uint16_t code, CodeDe codeDe, std::int64_t maintenant,
                                Sortie& sortie) {
  const Combinaison* ligne = nullptr;
  for (const auto& c : kCombinaisons)
    if (c.code == code) ligne = &c;
  if (ligne == nullptr) return;
  const std::uint8_t enBas = static_cast<std::uint8_t>(modificateursTenus() | propres_);
  struct Pas {
    std::uint16_t vk;
    bool bas;
  };
  const Pas pas[4] = {{0x11, true}, {ligne->touche, true}, {ligne->touche, false},
                      {ligne->modificateur, false}};
  for (const auto& p : pas) {
    if ((bitModificateur(p.vk) & enBas) != 0) continue;
    const Code c = codeDe(p.vk);
    if (p.bas)
      emettre(sortie, c, true);
    else
      differer(c, maintenant + kTenueMinMs);
  }
}

// Kinds 4, 5, 10 and 25 (whole plaintext, header included; the exact
// length and the kind are checked; nothing on any mismatch).
struct MessageTouche {
  std::uint16_t touche = 0;
  bool relache = false;
  std::uint32_t sequence = 0;
  friend bool operator==(const MessageTouche&, const MessageTouche&) = default;
};
std::optional<MessageTouche> lireTouche(std::span<const std::uint8_t> clair);
std::optional<std::uint16_t> lireCombinaison(std::span<const std::uint8_t> clair);
// Kind 10 or 25: the UTF-16 unit.
std::optional<std::uint16_t> lireCaractere(std::span<const std::uint8_t> clair);

}  // namespace clavier

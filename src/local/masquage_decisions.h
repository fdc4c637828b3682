// The platform-free rules of the masking screen: when the PC's screen is
// masked, when the phone counts as present, when a silent session is given
// up, the state machine that puts the mask up (over a Plateforme that does
// the window work), which window events may cover the mask and the throttle
// of its topmost re-assertions. Times are signed milliseconds of a monotonic
// clock, always given by the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/presence_telephone.h"

namespace masquage {

// The phone's masking instruction. A session starts at kAucuneConsigne,
// which masks like kMasquer.
using Consigne = std::uint8_t;
inline constexpr Consigne kAucuneConsigne = 0;
inline constexpr Consigne kMasquer = 1;
inline constexpr Consigne kLaisserVisible = 2;

// The kind of a window event seen by the masking thread.
using Evenement = std::uint8_t;
inline constexpr Evenement kPremierPlanChange = 0;
inline constexpr Evenement kObjetMontre = 1;
inline constexpr Evenement kAutreEvenement = 2;

inline constexpr std::uint32_t kStyleTopmost = 0x8;  // WS_EX_TOPMOST

// The report's masking bit (1 mask, 0 leave visible) as an instruction.
Consigne consigneDuRapport(std::uint8_t bit);

// Masks while the phone is present (session/presence_telephone.h) unless it
// asked to leave the screen visible.
bool doitMasquer(bool actif, Consigne consigne, std::int64_t dernierSigne, std::int64_t maintenant);

// What the state machine asks of the system; the Windows implementation
// drives one layered window. Every call comes from the masking thread.
class Plateforme {
 public:
  virtual ~Plateforme() = default;
  virtual bool systemeSaitExclure() = 0;
  virtual bool creer() = 0;               // the mask window, hidden
  virtual bool exclureDeLaCapture() = 0;
  virtual bool exclusionConfirmee() = 0;  // read back that capture leaves it out
  virtual bool exclureDesApercus() = 0;
  virtual bool montrer() = 0;             // without activating it
  virtual bool transparenceConfirmee() = 0;  // the pointer goes through it
  virtual void cacher() = 0;
  virtual void detruire() = 0;
};

using Etat = std::uint8_t;
inline constexpr Etat kNonMasque = 0;
inline constexpr Etat kMasque = 1;
inline constexpr Etat kRefuse = 2;

// Lives on the masking thread. The mask is shown only once the system has
// confirmed that screen capture leaves it out, so the phone never sees it;
// a refusal is kept while masking stays wished, so a system that cannot
// exclude it is not asked again at every status message.
class Masque {
 public:
  explicit Masque(Plateforme* plateforme) : plateforme_(plateforme) {}
  Etat appliquer(bool voulu);
  Etat etat() const { return etat_; }
  bool fenetreExiste() const { return fenetre_; }

 private:
  Plateforme* plateforme_;  // not owned
  Etat etat_ = kNonMasque;
  bool fenetre_ = false;
};

// Whether a window event may put a window above the mask.
bool menace(Evenement evenement, std::int32_t idObjet, std::int32_t idEnfant, bool estRacine,
            std::uint32_t styleEtendu, bool memeProcessus);

// Counter slot of a window event: 0 foreground change, 1 taskbar previews,
// 2 menus, 3 tooltips, 4 taskbar, 5 anything else.
int surface(Evenement evenement, std::string_view classe);

// At most one topmost re-assertion every 16 ms; a burst yields one deferred.
class Reaffirmation {
 public:
  // -1: a deferred one is already pending; 0: now; d > 0: in d ms (pending).
  std::int64_t evenement(std::int64_t maintenant);
  void faite(std::int64_t maintenant);

 private:
  std::int64_t derniere_ = 0;
  bool faiteUneFois_ = false;
  bool enAttente_ = false;
};

}  // namespace masquage

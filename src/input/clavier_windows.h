// The keyboard's Windows side: the foreground layout, the code of a virtual
// key under it (the place keys W, A, S, D resolved to the PC's letters), how
// it types a character, and the injection of a clavier::Sortie.
//
// The logic is portable and runs over clavierWindows::Systeme, one method
// per Windows call; the Windows file implements it with user32, the Linux
// stand-in with US and French layouts and a recording sink. Everything here
// runs on the session's command thread.
#pragma once

#include <array>
#include <cstdint>

#include "input/clavier.h"
#include "input/repere.h"

namespace clavierWindows {

// Handles and values as the Windows calls give them.
using Disposition = std::uintptr_t;  // HKL; 0: none

inline constexpr std::uint32_t kVkVersBalayageEx = 4;  // MAPVK_VK_TO_VSC_EX
inline constexpr std::uint32_t kBalayageVersVkEx = 3;  // MAPVK_VSC_TO_VK_EX
inline constexpr std::uint32_t kVkVersCaractere = 2;   // MAPVK_VK_TO_CHAR
inline constexpr int kVkVerrMaj = 0x14;                // VK_CAPITAL

class Systeme {
 public:
  virtual ~Systeme() = default;
  // GetKeyboardLayout(fil); fil 0 is the calling thread.
  virtual Disposition disposition(std::uint32_t fil) = 0;
  virtual std::uint32_t mapVirtualKey(std::uint32_t code, std::uint32_t type, Disposition d) = 0;
  // VkKeyScanExW: -1 when the layout cannot type the unit.
  virtual std::int16_t vkKeyScan(std::uint16_t unite, Disposition d) = 0;
  virtual std::int16_t etatTouche(int vk) = 0;
  // One SendInput call with one keyboard input; its result.
  virtual std::uint32_t envoyer(const clavier::Entree& e) = 0;
};

// The target's calls (user32, or the Linux stand-in).
Systeme& systeme();

struct Devant {
  repere::PremierPlan plan;
  Disposition disposition = 0;  // none when plan.fil is 0
  Disposition langue = 0;       // the same value; its low 16 bits are the language id
};

Devant lireDevant(Systeme& s = systeme(), repere::Systeme& fenetres = repere::systeme());
clavier::Code code(std::uint16_t vk, const Devant& d, Systeme& s = systeme());
std::array<std::uint8_t, 4> lettresDesPlaces(const Devant& d, Systeme& s = systeme());
clavier::Reponse reponse(std::uint16_t unite, const Devant& d, Systeme& s = systeme());
// One SendInput per event, in order; a refusal sets the thread's flag and
// the events after it still go out.
void injecter(const clavier::Sortie& sortie, Systeme& s = systeme());
// Whether Windows refused a keyboard injection on this thread.
bool refusDuFil();
// The input desktop the calling thread follows is the ordinary "Default".
bool surLeBureauOrdinaire();

}  // namespace clavierWindows

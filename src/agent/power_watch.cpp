/*
 * Decides how power broadcasts and session-end messages change the reported state, without
 * touching any window or shared state itself.
 */
#include "agent/power_watch.h"

namespace power_watch {

std::uint8_t apresDiffusion(std::uint8_t actuel, std::uint64_t evenement) {
  if (actuel == kArretDeWindows) return actuel;
  if (evenement == kSuspension) return kMiseEnVeille;
  if (evenement == kRepriseAutomatique) return kEveille;
  return actuel;
}

bool arretDeWindows(std::uint64_t wParam, std::uint64_t lParam) {
  // A zero wParam means the session end was cancelled.
  return wParam != 0 && (lParam & kFinDeSessionDeconnexion) == 0;
}

}  // namespace power_watch

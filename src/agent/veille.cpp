/*
 * Locks the Windows session, then either turns the screens off or leaves that step pending until
 * the remote session ends. demander records the pending request and its time, ouverture clears it,
 * and finDeSession consumes it and checks its age. The free functions forward to one shared
 * object.
 */
#include "agent/veille.h"

#include <stdexcept>

namespace veille {

bool Veille::demander(const std::function<bool()>& sessionEnCours) {
  if (!sessionEnCours) throw std::invalid_argument("veille::demander sans predicat");

  if (!plateforme_.sessionVerrouillee()) {
    plateforme_.demanderLeVerrou();
    bool vu = false;
    // Each pass sleeps before it looks, since the lock may show only after the request has
    // returned: 30 waits of 100 ms.
    for (int i = 0; i < kAttentesDuVerrou && !vu; ++i) {
      plateforme_.attendreMs(kPasDuVerrouMs);
      vu = plateforme_.sessionVerrouillee();
    }
    if (!vu) {
      plateforme_.noter("veille: non constate");
      return false;
    }
  }
  plateforme_.noter("veille: verrouillee");

  // Asked after the wait, so the answer describes the session at the moment the lock is known.
  const bool enCours = sessionEnCours();
  {
    std::lock_guard<std::mutex> garde(mutex_);
    const std::int64_t maintenant = plateforme_.maintenantMs();
    if (enCours) {
      // A second request during the same session restarts the window.
      enAttente_ = true;
      demandeMs_ = maintenant;
      return true;
    }
    enAttente_ = false;
  }
  plateforme_.eteindreLEcran();
  return true;
}

void Veille::ouverture() {
  std::lock_guard<std::mutex> garde(mutex_);
  enAttente_ = false;
}

void Veille::finDeSession() {
  const std::int64_t maintenant = plateforme_.maintenantMs();
  std::int64_t ecoule = 0;
  {
    std::lock_guard<std::mutex> garde(mutex_);
    if (!enAttente_) return;
    enAttente_ = false;
    ecoule = maintenant - demandeMs_;
  }
  // An age of 29999 ms still turns the screens off; 30000 ms drops the request.
  if (ecoule > kFenetreEnAttenteMs) {
    plateforme_.noter("veille: echue");
    return;
  }
  plateforme_.eteindreLEcran();
}

Veille& laVeille() {
  static Veille v(plateforme());
  return v;
}

bool demander(const std::function<bool()>& sessionEnCours) {
  return laVeille().demander(sessionEnCours);
}
void ouverture() { laVeille().ouverture(); }
void finDeSession() { laVeille().finDeSession(); }

}  // namespace veille

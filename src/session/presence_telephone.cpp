/*
 * Two pure age tests against the caller's clock, both false while inactive.
 */
#include "session/presence_telephone.h"

namespace masquage {

bool telephonePresent(bool actif, std::int64_t dernierSigne, std::int64_t maintenant) {
  // At 5000 ms the phone is already absent; 4999 ms still counts.
  return actif && dernierSigne >= 0 && maintenant - dernierSigne < kPresenceMs;
}

bool sessionAbandonnee(bool actif, std::int64_t dernierSigne, std::int64_t debut,
                       std::int64_t maintenant) {
  return actif && maintenant - (dernierSigne < 0 ? debut : dernierSigne) > kAbandonMs;
}

}  // namespace masquage

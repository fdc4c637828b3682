/*
 * Spreads the datagrams of a burst over time by computing due dates from one origin and a running
 * byte count. Each burst opens with debuterRafale; then echeance is asked before a datagram and
 * envoye called after it, since only envoye advances the count. The two free functions choose the
 * rates.
 */
#include "session/etaleur.h"

#include <algorithm>

namespace session {

void Etaleur::debuterRafale(std::int64_t maintenant, std::int64_t debit) {
  debit_ = std::max<std::int64_t>(debit, 1);
  std::int64_t t = maintenant - kAllocation * 1000000 / debit_;
  if (demarre_) t = std::max(t, prochaine_);
  t = std::min(t, maintenant);
  origine_ = t;
  premier_ = maintenant;
  dernier_ = maintenant;
  octets_ = 0;
  prochaine_ = t;
  demarre_ = true;
}

std::int64_t Etaleur::echeance(std::int64_t octets) const {
  return origine_ + (octets_ + octets) * 1000000 / debit_;
}

void Etaleur::envoye(std::int64_t octets, std::int64_t maintenant) {
  octets_ += octets;
  dernier_ = maintenant;
  prochaine_ = origine_ + octets_ * 1000000 / debit_;
}

std::int64_t debitEmission(std::int64_t fil, std::int32_t kbps, std::int32_t ips,
                           std::int64_t plafondCle, bool cle) {
  const std::int64_t base = kbps > 0 ? static_cast<std::int64_t>(kbps) * 250 : 1;
  std::int64_t parImages = ips > 0 ? fil * std::min<std::int64_t>(ips, 30) : fil;
  // At 5000 kbps, 60 fps and 100000 wire bytes, the image rate is 3000000; a cap of 500000 brings
  // a key frame to 750000, and the base of 1250000 wins.
  if (cle && plafondCle > 0) parImages = std::min(parImages, std::max(fil * 30 / 4, plafondCle));
  return std::max(base, parImages);
}

std::int64_t debitReparation(std::int32_t kbps, std::int64_t debitImage) {
  const std::int64_t moitie = std::max<std::int64_t>(static_cast<std::int64_t>(kbps) * 6250 / 100, 1);
  return std::max(moitie, debitImage / 2);
}

}  // namespace session

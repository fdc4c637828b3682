/*
 * Turns floats into stamped blocks: a sample's time is the run's anchor plus its index at 48 kHz,
 * and a block keeps its first sample's. A run is anchored before samples are added; anchoring
 * again mid-block leaves the partial block and its stamp alone.
 */
#include "sound/assembleur.h"

#include <algorithm>
#include <cmath>

namespace audio {

const std::int16_t Assembleur::kSilence[kEchantillonsParBloc] = {};

std::int16_t versEntier16(float x) {
  if (x > 1.0f) return 32767;
  if (x < -1.0f) return -32767;
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(static_cast<double>(x) * 32767.0);
}

std::int64_t Assembleur::tempsIndex() const {
  // Split so that the product cannot overflow however long the run lasts.
  const std::uint64_t q = index_ / kFrequenceSortie, r = index_ % kFrequenceSortie;
  // Index 72000 gives q = 1 and r = 24000, so 10,000,000 + 5,000,000 units: 1.5 s after the
  // anchor.
  return ancre_ + static_cast<std::int64_t>(q * 10'000'000 + r * 10'000'000 / kFrequenceSortie);
}

void Assembleur::ancrer(std::int64_t debut) {
  enCours_ = true;
  ancre_ = debut;
  index_ = 0;
}

void Assembleur::ajouter(float x, const RappelBloc& rappel) {
  if (nombre_ == 0) tempsBloc_ = tempsIndex();
  bloc_[nombre_++] = versEntier16(x);
  ++index_;
  if (nombre_ == kEchantillonsParBloc) {
    nombre_ = 0;
    rappel(bloc_, tempsBloc_);
  }
}

void Assembleur::taire(const RappelBloc& rappel) {
  if (nombre_ > 0) {
    std::fill(bloc_ + nombre_, bloc_ + kEchantillonsParBloc, std::int16_t{0});
    index_ += kEchantillonsParBloc - nombre_;
    nombre_ = 0;
    rappel(bloc_, tempsBloc_);
  }
  // Padding has already moved index_ past the partial block, so the zeros follow it directly.
  rappel(kSilence, tempsIndex());
  enCours_ = false;
}

void Assembleur::effacer() {
  nombre_ = 0;
  enCours_ = false;
}

}  // namespace audio

/*
 * Resamples in two stages: the constructor computes a table of filter coefficients once, and
 * convertir slides that filter over the incoming samples. historique_, position_ and phase_ carry
 * the unfinished window and the fractional instant from one call to the next, so a stream may be
 * cut into pieces of any size. A prises_ of zero marks the identity, for which no table is built.
 */
#include "sound/conversion_frequence.h"

#include <cmath>

#include "sound/contrat_audio.h"

namespace audio {

double besselI0(double z) {
  const double t = (z / 2) * (z / 2);
  double somme = 1 + t;
  double terme = t;
  if (terme < somme * 1e-15) return somme;
  for (int n = 2; n <= 63; ++n) {
    terme = terme * t / (static_cast<double>(n) * n);
    somme += terme;
    if (terme < somme * 1e-15) break;
  }
  return somme;
}

ConversionFrequence::ConversionFrequence(std::uint32_t frequence) {
  if (frequence < 8000 || frequence == kFrequenceSortie) {
    source_ = kFrequenceSortie;
    return;
  }
  source_ = frequence;
  // 32 taps per started multiple of 48000: 44100 gives 32, 96000 gives 64, since a lower relative
  // cutoff needs a longer filter.
  prises_ = 32 * ((frequence + kFrequenceSortie - 1) / kFrequenceSortie);
  const double moitie = prises_ / 2;
  const double coupure = frequence < kFrequenceSortie ? 0.45 * frequence : 21600.0;
  const double r = 2 * coupure / frequence;
  static const double i0de6 = besselI0(6.0);
  const double pi = std::acos(-1.0);

  table_.resize(static_cast<std::size_t>(kPhases) * prises_);
  std::vector<double> phase(prises_);
  for (std::uint32_t j = 0; j < kPhases; ++j) {
    double somme = 0;
    for (std::uint32_t k = 0; k < prises_; ++k) {
      // x is the distance, in input samples, from tap k to the output instant. Phase 256 repeats
      // phase 0 one sample later, which gives phase 255 a neighbour to interpolate with.
      const double x = j / 256.0 + moitie - 1 - k;
      const double u = x / moitie;
      const double w = std::fabs(u) < 1 ? besselI0(6 * std::sqrt(1 - u * u)) / i0de6 : 1 / i0de6;
      const double h = std::fabs(x * r) < 1e-12 ? r : std::sin(pi * r * x) / (pi * r * x) * r;
      phase[k] = w * h;
      somme += phase[k];
    }
    // Dividing by the sum gives each phase a gain of 1 for a constant signal.
    for (std::uint32_t k = 0; k < prises_; ++k)
      table_[static_cast<std::size_t>(j) * prises_ + k] = static_cast<float>(phase[k] / somme);
  }
  reinitialiser();
}

void ConversionFrequence::reinitialiser() {
  if (prises_ == 0) return;
  historique_.assign(prises_ / 2 - 1, 0.0f);
  position_ = prises_ / 2 - 1;
  phase_ = 0;
}

void ConversionFrequence::convertir(const float* entree, std::size_t nombre,
                                    std::vector<float>& sortie) {
  sortie.clear();
  if (prises_ == 0) {
    if (nombre) sortie.assign(entree, entree + nombre);
    return;
  }
  if (nombre) historique_.insert(historique_.end(), entree, entree + nombre);
  const std::uint64_t moitie = prises_ / 2;
  // An output needs moitie samples after position_; until they arrive it waits for the next call.
  while (position_ + moitie < historique_.size()) {
    // At 44100 Hz the second output has phase_ = 44100: 11289600 / 48000 gives f = 235 and frac =
    // 0.2.
    const std::uint64_t p256 = static_cast<std::uint64_t>(phase_) * 256;
    const std::size_t f = static_cast<std::size_t>(p256 / kFrequenceSortie);
    const float frac = static_cast<float>(p256 % kFrequenceSortie) / static_cast<float>(kFrequenceSortie);
    const float* x = historique_.data() + (position_ + 1 - moitie);
    const float* ca = table_.data() + f * prises_;
    const float* cb = ca + prises_;
    float a = 0, b = 0;
    for (std::uint32_t k = 0; k < prises_; ++k) {
      a += ca[k] * x[k];
      b += cb[k] * x[k];
    }
    sortie.push_back(a + frac * (b - a));
    phase_ += source_;
    position_ += phase_ / kFrequenceSortie;
    phase_ %= kFrequenceSortie;
  }
  // The step never passes the half window, so at most the whole history goes.
  std::uint64_t consommes = position_ + 1 - moitie;
  if (consommes > historique_.size()) consommes = historique_.size();
  historique_.erase(historique_.begin(), historique_.begin() + static_cast<std::ptrdiff_t>(consommes));
  // Erasing the used samples shifts the indexes, so position_ returns to its starting place while
  // phase_ is kept.
  position_ = moitie - 1;
}

}  // namespace audio

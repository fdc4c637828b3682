#include "session/cadencement.h"

#include <algorithm>

namespace cadencement {
namespace {

std::int32_t borner(std::int32_t f) { return std::clamp<std::int32_t>(f, 1, Cadenceur::kAnneau); }

// A late acquisition is one that missed its slot by more than this.
constexpr std::int64_t kToleranceRetardUs = 2000;
// No more than f slots may start within this window.
constexpr std::int64_t kFenetreUs = 998000;
constexpr std::int64_t kSecondeUs = 1000000;

}  // namespace

std::int64_t Cadenceur::periode(std::int32_t imagesParSeconde) {
  return kSecondeUs / borner(imagesParSeconde);
}

std::int64_t Cadenceur::marge(std::int32_t imagesParSeconde, std::int64_t d) {
  const std::int64_t p = periode(imagesParSeconde);
  // Without a known refresh the quarter slot stands as it is: the bound by
  // d + 2000 only makes sense for a known refresh (it would give 2000 µs).
  if (d <= 0) return p / 4;
  const std::int64_t s = (p + 1999 >= 2 * d) ? p - d - 2000 : p;
  return std::max<std::int64_t>(0, std::min(s, d + 2000));
}

std::int64_t Cadenceur::ilYa(std::int32_t f) const {
  return anneau_[static_cast<std::size_t>((indice_ - f + kAnneau) % kAnneau)];
}

void Cadenceur::acquise(std::int64_t a, std::int32_t imagesParSeconde) {
  if (!demarre_ || a < derniereUs_) {
    prochainUs_ = a;
    anneau_[0] = a;
    indice_ = 1;
    rempli_ = 1;
    derniereUs_ = a;
    demarre_ = true;
    return;
  }
  const std::int32_t f = borner(imagesParSeconde);
  const std::int64_t p = periode(f);
  const std::int64_t s = marge(f, periodeAffichageUs_);
  const std::int64_t creneau = prochainUs_ + p;
  if (a < creneau - s || a > creneau) {
    prochainUs_ = a;
    if (a > creneau + kToleranceRetardUs) {
      enRetard_ += 1;
      retardTotalUs_ += static_cast<std::uint64_t>(a - creneau);
    } else if (a < creneau - s) {
      enAvance_ += 1;
    }
  } else {
    prochainUs_ = creneau;
  }
  if (rempli_ >= f) {
    const std::int64_t h = ilYa(f) + kSecondeUs;
    if (creneau - s < h && h <= a) {
      depassements_ += 1;
      depassementTotalUs_ += static_cast<std::uint64_t>(h - (creneau - s));
    }
  }
  anneau_[static_cast<std::size_t>(indice_)] = a;
  indice_ = (indice_ + 1) % kAnneau;
  rempli_ = std::min(rempli_ + 1, kAnneau);
  derniereUs_ = a;
}

std::optional<std::int64_t> Cadenceur::prochainCreneau(std::int64_t maintenant,
                                                       std::int32_t imagesParSeconde) const {
  if (!demarre_ || derniereUs_ > maintenant) return std::nullopt;
  const std::int32_t f = borner(imagesParSeconde);
  std::int64_t t = prochainUs_ + periode(f) - marge(f, periodeAffichageUs_);
  if (rempli_ >= f) t = std::max(t, ilYa(f) + kFenetreUs);
  return t;
}

}  // namespace cadencement

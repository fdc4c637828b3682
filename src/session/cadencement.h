// Pacing of the capture slots at the frame rate in force. The video loop
// tells the pacer of every acquisition and asks it when the next slot opens;
// the pacer never sleeps and reads no clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace cadencement {

class Cadenceur {
 public:
  static constexpr int kAnneau = 240;

  // Display refresh period in µs, 0 when unknown; set at each encoder opening.
  void definirPeriodeAffichage(std::int64_t periodeUs) { periodeAffichageUs_ = periodeUs; }
  std::int64_t periodeAffichage() const { return periodeAffichageUs_; }

  // One capture acquisition at time a (µs of the steady clock) at frame rate f.
  void acquise(std::int64_t a, std::int32_t imagesParSeconde);
  // Start of the next slot, or nothing before the first acquisition or when
  // the clock went back below the last one.
  std::optional<std::int64_t> prochainCreneau(std::int64_t maintenant,
                                               std::int32_t imagesParSeconde) const;

  // Slot length and how early a slot may be taken, for frame rate f (clamped
  // to 1..240) and display period d (0 = unknown).
  static std::int64_t periode(std::int32_t imagesParSeconde);
  static std::int64_t marge(std::int32_t imagesParSeconde, std::int64_t periodeAffichageUs);

  std::uint64_t enRetard() const { return enRetard_; }
  std::uint64_t retardTotalUs() const { return retardTotalUs_; }
  std::uint64_t enAvance() const { return enAvance_; }
  std::uint64_t depassements() const { return depassements_; }
  std::uint64_t depassementTotalUs() const { return depassementTotalUs_; }

 private:
  // The acquisition f entries back in the ring; the ring holds at least f.
  std::int64_t ilYa(std::int32_t f) const;

  std::int64_t periodeAffichageUs_ = 0;
  std::uint64_t enRetard_ = 0;
  std::uint64_t retardTotalUs_ = 0;
  std::uint64_t enAvance_ = 0;
  std::uint64_t depassements_ = 0;
  std::uint64_t depassementTotalUs_ = 0;
  bool demarre_ = false;
  std::int64_t prochainUs_ = 0;
  std::int64_t derniereUs_ = 0;
  std::array<std::int64_t, kAnneau> anneau_{};
  std::int32_t indice_ = 0;
  std::int32_t rempli_ = 0;
};

}  // namespace cadencement

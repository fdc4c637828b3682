/*
 * Generates a clock-driven tone in 10 ms packets. demarrer sets the origin of the tone, silence
 * and output cycles; preparer fixes the output and its format; lancer sets the start of the first
 * packet, which lire then advances. Once the clock reaches another output, lire reports the stream
 * invalid until preparer selects the new one.
 */
#include "sound/source_synthetique.h"

#include <cmath>
#include <cstring>

namespace audio {

namespace {
constexpr std::int64_t kSeconde = 10'000'000;
constexpr std::int64_t kPaquet = 100'000;  // 10 ms
}  // namespace

SourceSynthetique::SourceSynthetique(std::function<std::int64_t()> horloge, std::function<void()> attente)
    : horloge_(std::move(horloge)), attente_(std::move(attente)) {}

bool SourceSynthetique::demarrer() {
  debut_ = horloge_();
  return true;
}

int SourceSynthetique::sortieCourante() const {
  // 3 s of tone and 1 s of silence, 5 times, give each output 20 s: at 25 s the division gives 1,
  // the second output; at 40 s it is back to 0.
  const std::int64_t cycle = (kSon + kSilence) * kSeconde * kCyclesParSortie;
  return static_cast<int>(((horloge_() - debut_) / cycle) % 2);
}

std::wstring SourceSynthetique::idDefaut() {
  return sortieCourante() == 0 ? L"{0.0.0.00000000}.{orvane-synthetique-1}"
                               : L"{0.0.0.00000000}.{orvane-synthetique-2}";
}

Preparation SourceSynthetique::preparer(std::wstring& id, FormatMelange& f) {
  sortie_ = sortieCourante();
  id = idDefaut();
  f = {};
  f.canaux = 2;
  if (sortie_ == 0) {
    f.etiquette = 3;
    f.bits = 32;
    f.frequence = 44100;
  } else {
    f.etiquette = 1;
    f.bits = 16;
    f.frequence = 48000;
  }
  frequence_ = f.frequence;
  return Preparation::prete;
}

Lancement SourceSynthetique::lancer() {
  lance_ = true;
  prochainPaquet_ = horloge_();
  trame_ = 0;
  Lancement l;
  l.etat = Lancement::Etat::lance;
  return l;
}

Lecture SourceSynthetique::lire(Paquet& p) {
  if (!lance_) return Lecture::invalide;
  const std::int64_t maintenant = horloge_();
  if (sortieCourante() != sortie_) return Lecture::invalide;
  if (maintenant < prochainPaquet_ + kPaquet) return Lecture::vide;
  const std::uint32_t trames = frequence_ / 100;
  const std::int64_t debut = prochainPaquet_;
  // Advances by one packet rather than to the present, so a late reader catches up: 35 ms after
  // lancer, three calls in a row find a packet due.
  prochainPaquet_ += kPaquet;
  // Place of the packet's start in the 4 s cycle: 7.2 s after demarrer leaves 3.2 s, in the
  // silence.
  const std::int64_t dansCycle = (debut - debut_) % ((kSon + kSilence) * kSeconde);
  if (dansCycle >= kSon * kSeconde) {
    // Nothing plays: like the real loopback, no packet at all.
    trame_ += trames;
    return Lecture::vide;
  }
  const bool flottant = sortie_ == 0;
  // 441 x 2 x 4 = 3,528 bytes in float, 480 x 2 x 2 = 1,920 in 16-bit. The packet points into this
  // buffer, which the next tone packet overwrites.
  tampon_.resize(static_cast<std::size_t>(trames) * 2 * (flottant ? 4 : 2));
  const double pi = std::acos(-1.0);
  for (std::uint32_t t = 0; t < trames; ++t, ++trame_) {
    const double v = 0.25 * std::sin(2 * pi * 440.0 * static_cast<double>(trame_) / frequence_);
    for (int c = 0; c < 2; ++c) {
      const std::size_t i = static_cast<std::size_t>(t) * 2 + c;
      if (flottant) {
        const float s = static_cast<float>(v);
        std::memcpy(tampon_.data() + i * 4, &s, 4);
      } else {
        const auto s = static_cast<std::int16_t>(v * 32767);
        std::memcpy(tampon_.data() + i * 2, &s, 2);
      }
    }
  }
  p = {};
  p.donnees = tampon_.data();
  p.trames = trames;
  p.heure = static_cast<std::uint64_t>(debut);
  return Lecture::paquet;
}

}  // namespace audio

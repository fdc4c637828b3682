// A stand-in for the PC's loopback capture on the development machine: a
// 440 Hz tone broken by gaps of silence, on an output that changes now and
// then (44100 Hz stereo float, then 48000 Hz stereo 16-bit), so that every
// path of the capture runs without a sound card.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sound/source_paquets.h"

namespace audio {

class SourceSynthetique final : public SourcePaquets {
 public:
  // `horloge` gives the 100-ns time; `attente` is the idle wait.
  SourceSynthetique(std::function<std::int64_t()> horloge, std::function<void()> attente);

  bool demarrer() override;
  std::wstring idDefaut() override;
  Preparation preparer(std::wstring& id, FormatMelange& format) override;
  Lancement lancer() override;
  void abandonner() override {}
  Lecture lire(Paquet& paquet) override;
  void rendre(std::uint32_t) override {}
  void fermerFlux() override { lance_ = false; }
  void fermer() override {}
  void attendre() override { attente_(); }
  std::uint64_t tickMs() override { return static_cast<std::uint64_t>(horloge_() / 10'000); }
  std::int64_t maintenant() override { return horloge_(); }

  // Seconds of tone then of silence in each cycle; the output changes every
  // kCyclesParSortie cycles.
  static constexpr std::int64_t kSon = 3, kSilence = 1, kCyclesParSortie = 5;

 private:
  int sortieCourante() const;

  std::function<std::int64_t()> horloge_;
  std::function<void()> attente_;
  std::int64_t debut_ = 0;
  bool lance_ = false;
  int sortie_ = 0;
  std::uint32_t frequence_ = 44100;
  std::int64_t prochainPaquet_ = 0;  // 100-ns time of the next packet's first frame
  std::uint64_t trame_ = 0;          // frames produced since the stream started
  std::vector<std::uint8_t> tampon_;
};

}  // namespace audio

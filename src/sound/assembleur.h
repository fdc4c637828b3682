// Cuts the 48 kHz stream into 480-sample blocks of 16-bit samples, each
// stamped with the time of its first sample. A run of sound has an anchor
// time and counts the samples emitted since, so block times follow the
// sample count between two packets that carry a valid device time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sound/contrat_audio.h"

namespace audio {

// Receives a block (valid only during the call) and its time (100-ns clock).
using RappelBloc = std::function<void(const std::int16_t* echantillons, std::int64_t temps)>;

// 32767 above +1.0, -32767 below -1.0, else x * 32767 truncated toward zero
// (so -32768 never occurs). NaN gives 0.
std::int16_t versEntier16(float x);

class Assembleur {
 public:
  static const std::int16_t kSilence[kEchantillonsParBloc];

  bool enCours() const { return enCours_; }
  std::size_t nombre() const { return nombre_; }
  // Starts (or restarts) a run whose next sample is at `debut`.
  void ancrer(std::int64_t debut);
  void ajouter(float x, const RappelBloc& rappel);
  // Ends the run: pads and emits a partial block, then one block of zeros
  // 10 ms later, so that the listener hears that the sound stopped.
  void taire(const RappelBloc& rappel);
  // Drops the partial block and the run without emitting anything.
  void effacer();

 private:
  std::int64_t tempsIndex() const;

  std::int16_t bloc_[kEchantillonsParBloc] = {};
  std::size_t nombre_ = 0;
  std::int64_t tempsBloc_ = 0;
  bool enCours_ = false;
  std::int64_t ancre_ = 0;
  std::uint64_t index_ = 0;
};

}  // namespace audio

// Conversion of a mono stream to 48000 Hz: a polyphase windowed-sinc filter
// (Kaiser window, beta 6) with 257 phases, linear interpolation between two
// adjacent phases, and integer phase stepping so that long runs never drift.
// The output instant of the first sample is the first input sample: the
// history starts with taps/2 - 1 zeros, so no delay is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

inline constexpr std::uint32_t kPhases = 257;

// I0(z) by its power series, stopped once a term falls below 1e-15 of the sum.
double besselI0(double z);

class ConversionFrequence {
 public:
  // Rates below 8000 Hz and 48000 Hz itself give the identity.
  explicit ConversionFrequence(std::uint32_t frequence = 48000);

  bool identite() const { return prises_ == 0; }
  std::uint32_t frequenceSource() const { return source_; }
  std::uint32_t prises() const { return prises_; }
  // Phase after phase, `prises()` coefficients each.
  const std::vector<float>& table() const { return table_; }

  // Replaces `sortie` with the 48 kHz samples that the new input completes.
  // The identity copies the input.
  void convertir(const float* entree, std::size_t nombre, std::vector<float>& sortie);
  // Forgets the history: the next input starts a fresh run.
  void reinitialiser();

 private:
  std::uint32_t source_ = 48000;
  std::uint32_t prises_ = 0;
  std::vector<float> table_;
  std::vector<float> historique_;
  std::uint64_t position_ = 0;
  std::uint32_t phase_ = 0;  // in 1/48000 of an input sample
};

}  // namespace audio

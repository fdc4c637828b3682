/*
 * Writes the audio message header byte by byte, so the host's own byte order never shows in it,
 * and scans a block for its first loud sample.
 */
#include "sound/contrat_audio.h"

namespace audio {

namespace {
void ecrire32le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
}  // namespace

void ecrireEnteteAudio(std::uint8_t* tampon, std::uint32_t sequence, std::uint32_t position) {
  ecrire32le(tampon, sequence);
  ecrire32le(tampon + 4, position);
}

bool estSilencieux(const std::int16_t* echantillons, std::size_t nombre) {
  if (!echantillons || nombre == 0) return true;
  for (std::size_t i = 0; i < nombre; ++i) {
    const int v = echantillons[i];
    // Testing both bounds avoids negating v; 32 and -32 still pass as silent, 33 ends the scan.
    if (v > kSeuilSilence || v < -kSeuilSilence) return false;
  }
  return true;
}

}  // namespace audio

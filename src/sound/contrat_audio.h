// What the PC and the phone agree on for sound: 10 ms blocks of 48 kHz mono
// 16-bit samples, each sent as one audio message on the session's sound
// channel, and the 8-byte message that says the sound stopped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audio {

inline constexpr std::uint32_t kFrequenceSortie = 48000;
inline constexpr std::size_t kEchantillonsParBloc = 480;  // 10 ms
inline constexpr std::size_t kTailleEntete = 8;
inline constexpr std::size_t kTailleMessageDonnees = kTailleEntete + 2 * kEchantillonsParBloc;  // 968
inline constexpr std::size_t kTailleMessageFin = kTailleEntete;
// A block counts as silent when no sample's magnitude passes this.
inline constexpr int kSeuilSilence = 32;

// Sequence then position, both unsigned 32-bit little-endian, into 8 bytes.
void ecrireEnteteAudio(std::uint8_t* tampon, std::uint32_t sequence, std::uint32_t position);

// True for a null pointer, no samples, or every |sample| <= 32 (|-32768| is
// 32768).
bool estSilencieux(const std::int16_t* echantillons, std::size_t nombre);

// Where the sound thread hands its messages: the session's video sender,
// which seals each as a datagram of the sound channel. Called from the sound
// thread only; the implementation takes its own lock.
class EmetteurAudio {
 public:
  virtual ~EmetteurAudio() = default;
  // True when the message left; false when it is too large, the channel is
  // not armed or the socket refused it.
  virtual bool sendAudio(const std::uint8_t* message, std::uint64_t longueur) = 0;
  virtual bool armed() = 0;
};

}  // namespace audio

// The seam under the loopback capture: what the platform's audio stack gives
// (the default output, its mix format, packets with their flags and device
// times). Windows adapts WASAPI to it; Linux has a synthetic source for the
// development agent, and tests script their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace audio {

// The mix format as the system describes it (WAVEFORMATEX and, for
// WAVE_FORMAT_EXTENSIBLE, its SubFormat GUID).
struct FormatMelange {
  std::uint16_t etiquette = 0;  // wFormatTag
  std::uint16_t canaux = 0;
  std::uint32_t frequence = 0;
  std::uint16_t bits = 0;
  std::uint16_t tailleExtension = 0;  // cbSize
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::uint8_t data4[8] = {};
};

// Packet flags, with the system's values.
inline constexpr std::uint32_t kDrapeauDiscontinuite = 1;
inline constexpr std::uint32_t kDrapeauSilence = 2;
inline constexpr std::uint32_t kDrapeauErreurHeure = 4;

struct Paquet {
  const std::uint8_t* donnees = nullptr;  // valid until rendre()
  std::uint32_t trames = 0;
  std::uint32_t drapeaux = 0;
  std::uint64_t positionPeripherique = 0;
  std::uint64_t heure = 0;  // performance counter in 100-ns units; 0 = none
};

enum class Lecture {
  paquet,          // a packet to process, then rendre()
  vide,            // nothing waiting (or the size query failed)
  invalide,        // the device went away: the stream is closed
  lectureRefusee,  // the buffer could not be taken this time
};

enum class Preparation { prete, aucunPeripherique, refusee };

struct Lancement {
  enum class Etat { lance, initialisationRefusee, refuse } etat = Etat::refuse;
  std::uint32_t code = 0;  // the system's error code of a refused initialisation
};

class SourcePaquets {
 public:
  virtual ~SourcePaquets() = default;
  // Joins the platform's audio stack (COM in the multithreaded apartment,
  // the wake-up timer, the device enumerator). False when there is no
  // enumerator.
  virtual bool demarrer() = 0;
  // The default output's endpoint id, or empty.
  virtual std::wstring idDefaut() = 0;
  // Activates a client on the default output; fills its id (maybe empty) and
  // its mix format.
  virtual Preparation preparer(std::wstring& id, FormatMelange& format) = 0;
  // Starts the prepared client as a shared loopback stream of 200 ms.
  virtual Lancement lancer() = 0;
  // Releases a prepared client that will not be started.
  virtual void abandonner() = 0;
  virtual Lecture lire(Paquet& paquet) = 0;
  virtual void rendre(std::uint32_t trames) = 0;
  // Stops and releases the stream (nothing when none is open).
  virtual void fermerFlux() = 0;
  // Leaves the audio stack (balances demarrer).
  virtual void fermer() = 0;
  // Waits a little when no packet was waiting (about 5 ms).
  virtual void attendre() = 0;
  virtual std::uint64_t tickMs() = 0;
  virtual std::int64_t maintenant() = 0;  // horloge100ns()
};

// The platform's source: WASAPI on Windows, the synthetic source on Linux.
std::unique_ptr<SourcePaquets> creerSourcePaquets();

}  // namespace audio

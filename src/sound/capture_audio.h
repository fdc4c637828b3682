// Loopback capture of what the PC plays on its default output, mixed down to
// mono, converted to 48000 Hz and cut into stamped 480-sample blocks. Built,
// driven and destroyed on the sound thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sound/assembleur.h"
#include "sound/conversion_frequence.h"
#include "sound/source_paquets.h"

namespace audio {

// The performance counter in 100-ns units: the clock of block times and of
// audio positions.
std::int64_t horloge100ns();
// (c / f) x 10^7 + (c mod f) x 10^7 / f, with f <= 0 taken as 1.
std::int64_t convertir100ns(std::int64_t compteur, std::int64_t frequence);

enum class RaisonSilence : std::uint32_t {
  aucune = 0,
  aucunPeripherique = 1,
  captureRefusee = 2,
  formatNonPrisEnCharge = 3,
};
const char* nomRaisonSilence(RaisonSilence raison);

enum class FormatEchantillon : std::uint32_t { flottant32 = 0, entier16 = 1 };

struct JugementFormat {
  bool accepte = false;
  FormatEchantillon format = FormatEchantillon::flottant32;
  std::uint16_t sousFormat = 0;  // for the refusal line; 0 when not recognised
};
JugementFormat jugerFormat(const FormatMelange& format);

// The mean of each frame's channels: 16-bit samples count as s x 2^-15,
// floats as they are. Bytes are read unaligned.
void melangerEnMono(const std::uint8_t* donnees, std::uint32_t trames, std::uint32_t canaux,
                    FormatEchantillon format, std::vector<float>& sortie);

struct Compteurs {
  std::uint64_t discontinuites = 0;
  std::uint64_t erreursHeure = 0;
  std::int64_t retardMax = -1;  // 100-ns units; -1 = nothing measured
};

class CaptureAudio {
 public:
  CaptureAudio(std::uint32_t canaux, std::uint32_t frequence);
  // Over a given source (tests); the other constructor takes the platform's.
  CaptureAudio(std::uint32_t canaux, std::uint32_t frequence, std::unique_ptr<SourcePaquets> source);
  ~CaptureAudio();
  CaptureAudio(const CaptureAudio&) = delete;
  CaptureAudio& operator=(const CaptureAudio&) = delete;

  bool ouvrir();
  bool ouvrirDefaut();
  std::wstring idDefaut();
  // Runs until keepGoing answers false; onBlock gets each 480-sample block.
  void tourner(const std::function<bool()>& keepGoing, const RappelBloc& onBlock);
  void attendreReveil();
  Compteurs prendreCompteurs();
  void fermerFlux();
  void fermer();

  RaisonSilence raison() const { return raison_; }
  std::uint32_t canaux() const { return canaux_; }
  std::uint32_t frequence() const { return frequence_; }
  FormatEchantillon format() const { return format_; }
  const std::wstring& idOuvert() const { return id_; }
  bool fluxOuvert() const { return ouvert_; }
  const ConversionFrequence& conversion() const { return conversion_; }

 private:
  // One pass of tourner(); false when the pass should be followed by a wait.
  bool passe(const RappelBloc& onBlock);
  void traiterPaquet(const Paquet& paquet, const RappelBloc& onBlock);
  void finDeCourse(const RappelBloc& onBlock);

  std::unique_ptr<SourcePaquets> source_;
  bool demarre_ = false;
  std::wstring id_;
  bool ouvert_ = false;
  std::uint32_t canaux_;
  std::uint32_t frequence_;
  FormatEchantillon format_ = FormatEchantillon::flottant32;
  bool premierPaquet_ = false;
  std::int64_t finDernierPaquet_ = 0;
  RaisonSilence raison_ = RaisonSilence::aucune;
  std::uint64_t discontinuites_ = 0;
  std::uint64_t erreursHeure_ = 0;
  std::int64_t retardMax_ = -1;
  bool refusDit_ = false;
  std::wstring idRefus_;
  ConversionFrequence conversion_;
  Assembleur assembleur_;
  std::vector<float> mono_;
  std::vector<float> sortie48_;
  std::uint64_t derniereVue_ = 0;
  bool vueFaite_ = false;
};

}  // namespace audio

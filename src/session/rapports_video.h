// How the video loop accounts its time, judges each 5-s period and keeps
// the session's detail counters. The rules are functions of plain values;
// the loop gathers the values from the sender, the rate controller and the
// encoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "session/mesures_video.h"
#include "session/palier_pc.h"

namespace rapports_video {

inline constexpr std::int64_t kPeriodeMs = 5000;

// Per-iteration accumulators, reset at every report.
struct Temps {
  std::int64_t derniereMs = 0;
  bool demarre = false;
  std::int64_t kbpsMs = 0;
  std::int64_t ipsMs = 0;
  std::int64_t a60Ms = 0;
  std::int64_t demarrageMs = 0;
  bool demarrage60 = false;  // the start rule's last evaluation allowed 60 fps

  // One iteration at `maintenant`, with the bitrate and frame rate that were
  // in force since the previous one. The caller then re-evaluates the start
  // rule and stores it in demarrage60.
  void compter(std::int64_t maintenantMs, std::int32_t kbps, std::int32_t ips);
  // A phone pause: the paused time is not accounted.
  void reprendreApresPause(std::int64_t maintenantMs);
  void remettreAZero();
};

enum class Verdict : std::uint8_t {
  tenue = 0,
  ecranImmobile = 1,
  limiteeParLEcran = 2,
  pcNeTientPas = 3,
  telephoneNeTientPas = 4,
  reseau = 5,
  encodeurEnRetard = 6,
  creneauxPerdus = 7,
  captureEnRetard = 8,
};

// The facts of one period (deltas over the period).
struct Periode {
  std::int64_t dureeMs = 0;
  std::int64_t ipsMs = 0;
  std::uint64_t images = 0;           // images the controller counted
  std::uint64_t creneauxVides = 0;
  bool limiteReseau = false;          // the controller's limit counts changed
  bool limitePc = false;
  bool limiteTelephone = false;
  std::uint64_t misesAJourRetenues = 0;  // the capture accounting's retained updates
  std::uint64_t tramesChangees = 0;      // frames that carried a real change
  std::uint64_t sortiesEnRetard = 0;     // the encoder's late outputs
};

Verdict juger(const Periode& p);
// "tenue", ..., and "encodeur en retard : N" for 6.
std::string texteVerdict(Verdict v, std::uint64_t sortiesEnRetard);

// The session's detail counters, by index.
namespace detail {
inline constexpr std::size_t kMesure = 0, kTenue = 1, kImmobile = 2, kContenu = 3, kPc = 4,
                             kTelephone = 5, kReseau = 6, kA60 = 7, kProcesseur = 9,
                             kReduit = 10, kDemarrage = 11, kImage = 15;
}
using Detail = std::array<std::uint32_t, 17>;

struct Ajout {
  std::int64_t dureeMs = 0;
  Verdict verdict = Verdict::tenue;
  std::int64_t a60Ms = 0;
  std::int64_t demarrageMs = 0;
  bool chaineLogicielle = false;
  bool reduitParLePalier = false;
  std::uint32_t derniereImage = 0;  // the sender's next image number minus 1
};
// Adds one period. A period that would carry `mesure` past 2^32 - 1 changes
// nothing, so the shares keep adding up to the measured time.
void ajouter(Detail& d, const Ajout& a);

// The end-of-session detail line.
std::string ligneDetail(std::uint64_t session, const Detail& d, std::uint64_t images,
                        std::uint64_t octets, std::uint64_t reemis);
// "emission video: fin de session — ..." with the start cap in bytes/s.
std::string ligneFinEmission(std::uint32_t clesNonRemises, std::int64_t plafondDepart);

// printf into a string, cut at 1023 bytes (every report line's parts fit).
std::string texte(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// value x 100 over base, rounded to the nearest whole (0 for no base).
long long pourcent(long long v, long long base);

// The encode-time summary of the cadence part of the statistics line:
// "%.1f ms en moyenne, %s au 95e centile, %s au plus", or ": aucune image
// mesuree" without a measured submission.
std::string resumeEncodage(const mesures_video::Histogramme<1000, 1000>& durees);

// Bounds as the PC tier's lines print them: "aucune" from 100000 on.
std::string borneCourte(std::int32_t borne);
std::string borneLignes(std::int32_t borne);

// The line of a PC-tier event of a regulation turn (bound lowered, raised,
// trial failed); empty without an event.
std::string lignePalier(const palier_pc::Issue& p);
// The line of the turn's frame-rate note (the PC holds the rate down, or
// keeps up again); empty without one.
std::string ligneTension(const palier_pc::Issue& p);

// What the struggle line gives when the controller finds the PC struggling:
// the turn's figures, and the loop's since its last statistics line.
struct Peine {
  std::int32_t hauteur = 0;
  std::int32_t cadence = 0;
  std::int32_t borne = 0;
  std::array<std::int32_t, 3> dementis{};
  std::array<std::int32_t, 3> vises{};
  std::uint64_t misesAJourRetenues = 0;
  std::uint64_t trames = 0;
  std::uint64_t misesAJour = 0;
  std::uint64_t soumissions = 0;  // images the encoder took
  std::uint64_t encodageUs = 0;   // their encode time
  std::uint64_t sortiesEnRetard = 0;
  std::string moteurs;            // the GPU engines, short form
};
std::string lignePeine(const Peine& p);

}  // namespace rapports_video

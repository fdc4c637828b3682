// The one interface through which the streaming session drives a video
// encoder, and the records that cross it.
//
// Threading: the session calls every operation from its video thread, never
// from two threads at once. An encoder hands its access units to `surSortie`
// only from within `encoder` and `recupererSorties`, on the calling thread,
// before the call returns: the session's output callback touches video-loop
// state without locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/poignees.h"

namespace mesures_video {

// Durations in microseconds, W µs per bucket, N ordinary buckets plus one
// bucket (numbered N) for every duration of N x W µs or more. Buckets are
// 32-bit and wrap on subtraction, which is what a difference of two readings
// of the same growing histogram needs.
template <std::uint32_t W, std::uint32_t N>
struct Histogramme {
  static_assert(W > 0 && N > 0);
  static constexpr std::uint32_t kLargeurUs = W;
  static constexpr std::uint32_t kCases = N;

  std::uint64_t nombre = 0;
  std::uint64_t totalUs = 0;
  std::array<std::uint32_t, N + 1> cases{};

  void ajouter(std::uint64_t dureeUs) {
    std::uint64_t i = dureeUs / W;
    if (i > N) i = N;
    nombre += 1;
    totalUs += dureeUs;
    cases[static_cast<std::size_t>(i)] += 1;
  }

  Histogramme& operator+=(const Histogramme& o) {
    nombre += o.nombre;
    totalUs += o.totalUs;
    for (std::size_t i = 0; i <= N; ++i) cases[i] += o.cases[i];
    return *this;
  }
  Histogramme& operator-=(const Histogramme& o) {
    nombre -= o.nombre;
    totalUs -= o.totalUs;
    for (std::size_t i = 0; i <= N; ++i) cases[i] -= o.cases[i];
    return *this;
  }
  friend Histogramme operator+(Histogramme a, const Histogramme& b) { return a += b; }
  friend Histogramme operator-(Histogramme a, const Histogramme& b) { return a -= b; }
  friend bool operator==(const Histogramme&, const Histogramme&) = default;
};

}  // namespace mesures_video

namespace plafond_image {

// How an encoder counts its per-picture buffer.
enum class Unite : std::uint8_t { bits = 0, octets = 1 };

// The session's finding about the per-picture cap.
enum class Verdict : std::uint8_t { tenu = 1, luEnOctets = 2, nonTenu = 3 };

struct Plafond {
  bool actif = false;       // the encoder enforces a cap; else sizes are not watched
  Unite unite = Unite::bits;
  bool uniteSure = false;   // when false the session may conclude luEnOctets
  std::uint64_t valeur = 0; // the cap in octets as the encoder understands it
  bool dejaConstate = false;  // a tenu verdict is on record for this configuration
  friend bool operator==(const Plafond&, const Plafond&) = default;
};

struct Decision {
  bool maintenu = false;
  bool debitConstant = false;  // the next opening of this configuration uses CBR
  std::int64_t retraitMs = 0;  // while the cap is withdrawn, ms before it returns
  friend bool operator==(const Decision&, const Decision&) = default;
};

}  // namespace plafond_image

namespace agent {

class ConvertisseurNv12;

enum class ChaineEncodage : std::int32_t { aucune = 0, nvenc = 1, materiel = 2, logiciel = 3 };
enum class FormatVideo : std::int32_t { h264 = 0, h265 = 1 };

// Static texts, never freed: "aucune", "nvenc", "materiel", "logiciel", and
// "inconnue" for any other value; "h264", "h265", else "inconnu".
const char* codeChaine(ChaineEncodage chaine);
const char* codeFormat(FormatVideo format);

// What comes with each encoded access unit.
struct InfoSortie {
  // The encoder's identifier of the input picture, given back to `invalider`
  // when that picture is reported lost; 0 from an encoder that does not number
  // its inputs.
  std::uint64_t horodatage = 0;
  bool referenceLongue = false;    // marked as the long-term reference
  bool apresInvalidation = false;  // repairs a loss (after invalider, or a recovery)
  bool repriseNonTenue = false;    // the pending long-term recovery has failed
  bool reponseALOrdre = false;     // answers the last forcerIdr
  bool enRetard = false;
  std::int64_t quantificateur = -1;  // negative when unknown
  friend bool operator==(const InfoSortie&, const InfoSortie&) = default;
};

// Cumulative since the encoder was opened; a field the encoder does not feed
// stays 0. Added and subtracted field by field, buckets included.
struct CompteursEncodeur {
  std::uint64_t entrees = 0;
  std::uint64_t sorties = 0;
  std::uint64_t enRetard = 0;
  std::uint64_t refusees = 0;
  std::uint64_t erreurs = 0;
  std::uint64_t descenteUs = 0;
  std::uint64_t preparationUs = 0;
  mesures_video::Histogramme<100, 500> mesurees;
  std::uint64_t illisibles = 0;
  std::uint64_t nonLues = 0;
  mesures_video::Histogramme<1000, 250> constats;
  std::uint64_t constatsNonLus = 0;
  std::uint64_t anneauPlein = 0;  // counted within refusees

  CompteursEncodeur& operator+=(const CompteursEncodeur& o);
  CompteursEncodeur& operator-=(const CompteursEncodeur& o);
  friend CompteursEncodeur operator+(CompteursEncodeur a, const CompteursEncodeur& b) {
    return a += b;
  }
  friend CompteursEncodeur operator-(CompteursEncodeur a, const CompteursEncodeur& b) {
    return a -= b;
  }
  friend bool operator==(const CompteursEncodeur&, const CompteursEncodeur&) = default;
};

struct CapacitesReprise {
  bool invalidation = false;     // invalider is supported
  bool referenceLongue = false;  // reprendreSurReferenceLongue can succeed
  bool repriseSansCle = false;   // a loss may be repaired without a key picture
  friend bool operator==(const CapacitesReprise&, const CapacitesReprise&) = default;
};

struct Empreinte {
  std::uint64_t valeur = 0;
  bool connue = false;  // false when the fingerprint could not be computed
  friend bool operator==(const Empreinte&, const Empreinte&) = default;
};

struct AttenteTravail {
  bool enAttente = false;  // the last GPU work is still pending
  bool mesure = false;     // the encoder could tell
  friend bool operator==(const AttenteTravail&, const AttenteTravail&) = default;
};

// One access unit: Annex-B bytes valid only during the call.
using SurSortie = std::function<void(const std::uint8_t* octets, std::size_t taille,
                                     const InfoSortie& info)>;
// Gives the captured frame back; an empty callable must not be called, a
// non-empty one is called at most once per `encoder` call.
using SurRemise = std::function<void()>;

// Operations in their fixed order; the nine with a body answer "not
// supported", which is how the session reads an encoder that lacks a feature.
class EncodeurVideo {
 public:
  virtual ~EncodeurVideo() = default;

  // New frame rate and bitrate (kbit/s) for the following pictures without a
  // reopening; false when they are not in force.
  virtual bool reconfigurer(int imagesParSeconde, int kbps) = 0;
  // Whether reconfigurer may change the frame rate.
  virtual bool cadenceAChaud() const = 0;
  // `image` is a BGRA texture on the encoder's device, or null to encode the
  // prepared input again (false when nothing is prepared). True when the
  // picture was taken; its unit may arrive during a later call.
  virtual bool encoder(video::Texture* image, const SurSortie& surSortie,
                       const SurRemise& surRemise) = 0;
  virtual bool imagePreparee() const = 0;
  virtual Empreinte empreinteDeLaDerniere() = 0;
  virtual void trameRefusee() = 0;
  // The NV12 converter for the next encoder; empty when there is none.
  virtual std::shared_ptr<ConvertisseurNv12> cederPreparation() const { return {}; }
  // True when the encoder scales the capture texture to its size itself.
  virtual bool reduitLaTrame() const { return false; }
  // Delivers what became ready without a new input; true when any was.
  virtual bool recupererSorties(const SurSortie& surSortie) = 0;
  virtual void forcerIdr() = 0;
  virtual CapacitesReprise capacitesReprise() const { return {}; }
  virtual bool invalider(std::uint64_t horodatage) {
    (void)horodatage;
    return false;
  }
  virtual bool reprendreSurReferenceLongue() { return false; }
  virtual plafond_image::Plafond plafond() const { return {}; }
  virtual bool reposerPlafond(plafond_image::Unite unite) {
    (void)unite;
    return false;
  }
  virtual plafond_image::Decision retenirPlafond(plafond_image::Verdict verdict) {
    (void)verdict;
    return {};
  }
  virtual ChaineEncodage chaine() const = 0;
  virtual FormatVideo format() const { return FormatVideo::h264; }
  virtual CompteursEncodeur compteurs() const = 0;
  virtual AttenteTravail travailEnAttente() = 0;
};

// The 64-bit fingerprint shared by the encoders. It never leaves the process;
// it is only compared with earlier fingerprints of the same encoder.
namespace empreinte {

// A packed image of `hauteur` rows, `octetsParLigne` bytes each taken from
// rows `pas` bytes apart (pas >= octetsParLigne); `largeur` enters the seed.
// The caller guarantees the buffer covers every row it names.
std::uint64_t hacherImage(const std::uint8_t* donnees, std::size_t pas, std::uint32_t largeur,
                          std::uint32_t hauteur, std::uint32_t octetsParLigne);

// An NV12 image of W x H (luma rows then H/2 chroma rows, each W bytes used
// out of `pas`); the chroma plane starts at `chroma`.
std::uint64_t hacherNv12(const std::uint8_t* luma, const std::uint8_t* chroma, std::size_t pas,
                         std::uint32_t largeur, std::uint32_t hauteur);

}  // namespace empreinte

}  // namespace agent

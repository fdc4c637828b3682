// The Media Foundation encoder: hardware (chain "materiel") and software
// (chain "logiciel") H.264 or HEVC encoder transforms driven image by image
// behind agent::EncodeurVideo, over the transform seam of video/transform_mf.h.
//
// Threading: every operation of an opened encoder runs on the session's video
// thread. The per-adapter cap memory is process-wide under its own mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "port/horloge.h"
#include "video/convertisseur_nv12.h"
#include "video/encodeur.h"
#include "agent/poignees.h"
#include "video/transform_mf.h"

namespace agent {

// Whether a Media Foundation H.264 encoder of that kind exists on this PC
// (no adapter is matched, HEVC is not asked).
bool chaineMediaFoundationDisponible(bool materiel);

// Opens an encoder of `largeur` x `hauteur` for captures of `source` size.
// `formats` bit value 2: HEVC wanted (tried first by a hardware opening).
// `convertisseur` is the session's converter handle; it may be emptied or
// replaced. Null when nothing opens: the chain refused this height.
std::unique_ptr<EncodeurVideo> ouvrirEncodeurMediaFoundation(
    video::Appareil* device, TailleImage source, int largeur, int hauteur, int imagesParSeconde,
    int kbps, bool materiel, std::uint8_t formats, std::shared_ptr<ConvertisseurNv12>& convertisseur);

// The same over a given platform and cap memory (tests, the stand-ins).
class MemoirePlafonds;
std::unique_ptr<EncodeurVideo> ouvrirEncodeurMediaFoundation(
    mf::PlateformeMf& plateforme, MemoirePlafonds& memoire, video::Appareil* device,
    TailleImage source, int largeur, int hauteur, int imagesParSeconde, int kbps, bool materiel,
    std::uint8_t formats, std::shared_ptr<ConvertisseurNv12>& convertisseur);
bool chaineMediaFoundationDisponible(mf::PlateformeMf& plateforme, bool materiel);

// The per-adapter memory of the per-image cap: 8 records, round robin, keyed
// by (adapter LUID, chain, format). Withdrawals last 60 s, doubling up to
// 600 s after each expired one.
class MemoirePlafonds {
 public:
  struct Cle {
    std::uint64_t luid = 0;
    std::int32_t chaine = 0;
    std::int32_t format = 0;
  };
  // What an opening reads (and the record is created when missing).
  struct Lecture {
    bool capLibre = true;
    bool capOctets = false;
    bool capDebitConstant = false;
    bool capDejaTenu = false;
    std::int64_t retraitRestantMs = 0;
    friend bool operator==(const Lecture&, const Lecture&) = default;
  };

  Lecture lire(const Cle& cle, std::int64_t maintenantMs);
  plafond_image::Decision retenir(const Cle& cle, plafond_image::Verdict verdict,
                                  std::int64_t maintenantMs);

  // The process-wide memory, made on first use.
  static MemoirePlafonds& processus();

 private:
  struct Enregistrement {
    bool utilise = false;
    std::uint64_t luid = 0;
    std::int32_t chaine = 0;
    std::int32_t format = 0;
    bool octets = false;
    bool premierEchec = false;
    bool tenu = false;
    std::int64_t retraitMs = 0;
    std::int64_t jusquA = 0;
  };
  Enregistrement& trouver(const Cle& cle);

  std::mutex mutex_;
  Enregistrement enregistrements_[8];
  std::uint32_t suivant_ = 0;
};

// The output wait state of one encoder and its counters. The counters are
// atomic because compteurs() may read them while a transform thread runs.
struct AttenteSortie {
  std::int32_t demandes = 0;
  std::int32_t sortiesPretes = 0;
  std::uint64_t debutMicros = 0;
  std::uint64_t priseMicros = 0;
  std::int64_t horodatage = 0;
  std::uint64_t borneEntree = 30000;
  std::uint64_t borneSortie = 30000;
  bool prise = false;
  bool sortieVue = false;
  bool echec = false;
  bool enAttente = false;
  std::uint32_t tours = 0;
  bool ordreIdr = false;
  std::int64_t ordreIdrA = 0;
  std::uint64_t ordreIdrEntree = 0;
  std::atomic<std::uint64_t> entrees{0};
  std::atomic<std::uint64_t> sorties{0};
  std::atomic<std::uint64_t> enRetard{0};
  std::atomic<std::uint64_t> refusees{0};
  std::atomic<std::uint64_t> erreurs{0};
  // Outputs that carried no bytes: seen (their image came out) but not handed
  // to the session, so kept out of `sorties`.
  std::atomic<std::uint64_t> sortiesVides{0};
};

// The part of an encoder that reading its events needs.
struct PiloteMf {
  mf::TransformMf* evenements = nullptr;  // null without an event generator
  std::uint32_t* journalises = nullptr;   // once-only log bits
};

// Reads up to 64 pending events without waiting.
void releverEvenements(AttenteSortie& attente, PiloteMf& pilote);

namespace encodeur_mf {

// Once-only log bits of an encoder.
inline constexpr std::uint32_t kJournalLectureEvenements = 0x01;
inline constexpr std::uint32_t kJournalErreurTransform = 0x02;
inline constexpr std::uint32_t kJournalSortieEnRetard = 0x04;
inline constexpr std::uint32_t kJournalAucuneDemande = 0x08;
inline constexpr std::uint32_t kJournalRepriseNonTenue = 0x10;
inline constexpr std::uint32_t kJournalImageCleRefusee = 0x20;
inline constexpr std::uint32_t kJournalPlafondRefuse = 0x40;

inline constexpr int kToursMax = 512;
inline constexpr int kEvenementsParLecture = 64;
inline constexpr int kVidangesMax = 512;

// The key-picture test on an Annex-B unit: the first picture NAL unit
// decides (HEVC types 16..23, H.264 type 5).
bool estImageCle(FormatVideo format, const std::uint8_t* octets, std::size_t taille);

// Wait bound per image: min(1 000 000 / rate, 30 000) µs; 30 000 below 1.
std::uint64_t borneAttente(int imagesParSeconde);

// Per-image buffer value: two images at the mean rate, in bits or octets,
// at most 0xFFFFFFFF.
std::uint32_t tamponParImage(int kbps, int imagesParSeconde, bool octets);
std::uint64_t plafondOctets(int kbps, int imagesParSeconde);

}  // namespace encodeur_mf

}  // namespace agent

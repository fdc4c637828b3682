// BGRA to NV12 for the Media Foundation encoders, shared by the successive
// encoders of a session so that its GPU resources survive a reopening.
//
// Two paths: the GPU path (the device's video processor converts and scales
// into a ring of three NV12 targets, measured by timing and completion
// queries), and the CPU path for a software encoder on a device without a
// usable video processor (staging copy, exact area average, integer BT.709).
// The Direct3D objects sit behind `MoteurNv12`; the decisions (ring slots,
// query slots, takeover verdicts, the CPU conversion) are here and run the
// same over the real device and over a test's fake.
//
// Threading: the session's video thread only, except the ring's in-use counts
// (atomic), which the encoder transform's threads release through tokens.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "port/horloge.h"
#include "video/anneau_requetes.h"
#include "video/conversion_cpu.h"
#include "video/encodeur.h"
#include "agent/poignees.h"

namespace anneau_images {

// In-use counts of the targets and the slot holding the prepared image.
// Shared by the converter and every token, so a token released after the
// converter's end still finds it.
template <int N>
struct Anneau {
  std::array<std::atomic<std::int32_t>, N> enCours{};
  std::int32_t courante = -1;    // slot of the prepared image, -1 = none
  std::int32_t derniere = N - 1; // slot chosen last, so the first choice is 0
  std::atomic<std::uint64_t> saturations{0};
};

// The next target: after `derniere`, skipping the prepared slot, the first
// not in use; else the prepared slot itself when free (its image is lost).
// -1 when every target is held: `saturations` + 1 and nothing is prepared.
std::int32_t choisirPlace(Anneau<3>& anneau);

}  // namespace anneau_images

namespace agent {

// One hold on a target while an encoder transform owns the sample built on
// it; the Windows token wraps one. Not copyable; the count drops with it.
class PlaceTenue {
 public:
  PlaceTenue(std::shared_ptr<anneau_images::Anneau<3>> anneau, std::int32_t place);
  ~PlaceTenue();
  PlaceTenue(const PlaceTenue&) = delete;
  PlaceTenue& operator=(const PlaceTenue&) = delete;
  std::int32_t place() const { return place_; }

 private:
  std::shared_ptr<anneau_images::Anneau<3>> anneau_;
  std::int32_t place_;
};

// What the converter needs of the device. Every call is made on the video
// thread. Reads never wait for the GPU: not ready answers pasPrete.
class MoteurNv12 {
 public:
  enum class Lecture { pasPrete, echec, prete };
  virtual ~MoteurNv12() = default;

  // GPU path.
  virtual bool ouvrirEntree(video::Texture* texture) = 0;  // input view; false on failure
  virtual void fermerEntree() = 0;
  virtual bool blit(std::int32_t place) = 0;
  virtual void commencerChrono(int j) = 0;  // begin disjoint j, end debut j
  virtual void terminerChrono(int j) = 0;   // end fin j, end disjoint j
  virtual Lecture lireDisjoint(int j, std::uint64_t& frequence, bool& disjoint) = 0;
  virtual Lecture lireHorodatage(int j, bool fin, std::uint64_t& ticks) = 0;
  virtual void signalerAchevement(int k) = 0;
  virtual Lecture lireAchevement(int k, bool& fait) = 0;
  // Copies target `place` to a readable NV12 image for the fingerprint.
  virtual bool ouvrirCible(std::int32_t place, const std::uint8_t** donnees, std::size_t* pas) = 0;
  virtual void fermerCible() = 0;

  // CPU path.
  virtual TailleImage tailleDe(video::Texture* texture) = 0;
  virtual bool creerTransit(TailleImage taille) = 0;  // the staging texture, replacing any
  virtual void libererTransit() = 0;
  // Copies the texture into the staging texture and maps it for reading.
  virtual bool copierEtOuvrir(video::Texture* texture, const std::uint8_t** donnees,
                              std::size_t* pas) = 0;
  virtual void fermerLecture() = 0;
  // A new NV12 memory buffer of `taille` bytes, locked; null on failure.
  virtual std::uint8_t* ouvrirTampon(std::size_t taille) = 0;
  // Unlocks it; kept as the prepared buffer (length set) when `garder`,
  // released otherwise.
  virtual void fermerTampon(bool garder, std::size_t longueur) = 0;
  virtual void oublierTampon() = 0;
  virtual bool tamponGarde() const = 0;
  virtual bool ouvrirTamponGarde(const std::uint8_t** donnees, std::size_t* longueur) = 0;
  virtual void fermerTamponGarde() = 0;
};

// Why a converter is or is not taken over by a new encoder. The value is the
// code of the encoder's settings line.
enum class VerdictReprise : std::int32_t {
  reprise = 0,
  neuve = 1,
  captureNeuve = 2,
  autreTailleEcran = 3,
  autreDefinition = 4,
  voieProcesseurRefusee = 5,
  placesTenues = 6,
};
const char* texteVerdictReprise(VerdictReprise v);

// The converter's measurements, for the baseline an encoder records when it
// takes a converter over, so that it reports only what happened under it.
struct MesuresConvertisseur {
  std::uint64_t microsCopie = 0;
  std::uint64_t microsConversion = 0;
  mesures_video::Histogramme<100, 500> dureeGpu;
  std::uint64_t lecturesRatees = 0;
  std::uint64_t chronosEcrases = 0;
  mesures_video::Histogramme<1000, 250> delaiAchevement;
  std::uint64_t achevementsPerdus = 0;
  std::uint64_t saturations = 0;
  friend MesuresConvertisseur operator-(MesuresConvertisseur a, const MesuresConvertisseur& b);
  friend bool operator==(const MesuresConvertisseur&, const MesuresConvertisseur&) = default;
};

class ConvertisseurNv12 {
 public:
  struct Origine {
    video::Appareil* peripherique = nullptr;  // compared only, no reference held
    TailleImage source;
    TailleImage encodee;
    bool surProcesseur = false;
  };

  // Made only through fabriquer (or a test), always as a shared object.
  ConvertisseurNv12(std::unique_ptr<MoteurNv12> moteur, bool surProcesseur, Origine origine,
                    const port::Horloge& horloge);
  ConvertisseurNv12(const ConvertisseurNv12&) = delete;
  ConvertisseurNv12& operator=(const ConvertisseurNv12&) = delete;

  // The first matching rule: empty handle, other device, other screen size,
  // other encoded size, a hardware encoder after the CPU path, a target still
  // held by the previous encoder's transform; otherwise take it over.
  static VerdictReprise verdictReprise(const ConvertisseurNv12* existant,
                                       video::Appareil* peripherique, TailleImage source,
                                       TailleImage encodee, bool materiel);

  // GPU path: one conversion of `texture` into target `place` (0..2), with
  // its timing and completion queries. False without a processor or texture,
  // or when the device refuses.
  bool convertir(video::Texture* texture, std::int32_t place);
  void moissonnerAchevements();
  anneau_requetes::Etat anneauAchevements();
  void moissonnerChronos();

  // GPU path, steps before the sample is built: chooses a target, converts
  // into it and keeps it as the prepared image. The slot, or -1 when the
  // image is refused (no free target or a failed conversion).
  std::int32_t preparerPlace(video::Texture* texture);

  // CPU path: copies, scales when needed and converts `texture` into a new
  // NV12 buffer kept as the prepared image. False when the image is refused.
  bool preparerSurProcesseur(video::Texture* texture);

  bool imageGardee() const;
  void oublierImage();
  // Fingerprint of the prepared image, cached until it changes.
  Empreinte empreinteDeLImage();
  // Whether the last successful conversion is still running on the GPU.
  AttenteTravail travailEnAttente();

  MesuresConvertisseur mesures() const;

  MoteurNv12& moteur() { return *moteur_; }

  // Fields in the order the encoders know them. The Direct3D objects of the
  // Windows engine stand behind moteur_.
  Origine origine;
  bool surProcesseur = false;
  TailleImage tailleTransit;
  bool transitRefuseeSignalee = false;
  TravailReduction travail;
  std::atomic<std::uint64_t> microsCopie{0};
  std::atomic<std::uint64_t> microsConversion{0};
  bool chronoDispo = false;
  std::array<bool, 4> chronoEnVol{};
  std::int32_t chronoSuivant = 0;
  bool achevementDispo = false;
  std::array<bool, 4> achevementEnVol{};
  std::array<std::uint64_t, 4> soumisMicros{};
  std::int32_t achevementSuivant = 0;
  std::int32_t achevementDernier = -1;
  mesures_video::Histogramme<100, 500> dureeGpu;
  std::uint64_t lecturesRatees = 0;
  std::uint64_t chronosEcrases = 0;
  mesures_video::Histogramme<1000, 250> delaiAchevement;
  std::uint64_t achevementsPerdus = 0;
  std::shared_ptr<anneau_images::Anneau<3>> anneau;
  std::uint64_t empreinte = 0;
  bool empreinteValide = false;
  std::int32_t traitementsAutomatiques = 1;
  TailleImage source;
  TailleImage encodee;

 private:
  std::uint64_t maintenantUs() const;

  std::unique_ptr<MoteurNv12> moteur_;
  const port::Horloge& horloge_;
};

// How the Windows side builds an engine for a new converter.
class FabriqueMoteurNv12 {
 public:
  virtual ~FabriqueMoteurNv12() = default;
  // The GPU path for BGRA `source` into NV12 `encodee`; null when the device
  // offers none (the engine logs why). `chronos`, `achevements` and
  // `traitements` tell what the set-up obtained.
  virtual std::unique_ptr<MoteurNv12> moteurVideo(video::Appareil* peripherique,
                                                  TailleImage source, TailleImage encodee,
                                                  bool& chronos, bool& achevements,
                                                  std::int32_t& traitements) = 0;
  // An engine for the CPU path with its staging texture of `source` size and
  // the device's immediate context; null when either cannot be had
  // (`transitRefuse` tells which).
  virtual std::unique_ptr<MoteurNv12> moteurProcesseur(video::Appareil* peripherique,
                                                       TailleImage source,
                                                       bool& transitRefuse) = 0;
};

// Takes `existant` over when it fits (clearing nothing), else makes a new
// converter; null when none can be made (then the encoder cannot open).
// `verdict` receives the code of the settings line. `existant` is emptied
// when it is not taken over.
std::shared_ptr<ConvertisseurNv12> reprendreOuFabriquer(
    std::shared_ptr<ConvertisseurNv12>& existant, video::Appareil* peripherique,
    TailleImage source, TailleImage encodee, bool materiel, FabriqueMoteurNv12& fabrique,
    const port::Horloge& horloge, VerdictReprise& verdict);

}  // namespace agent

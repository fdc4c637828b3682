// The Linux stand-in for a Media Foundation software H.264 encoder transform:
// OpenH264 behind the transform seam. It takes NV12 samples, honours IDR
// orders (the sample's clean point or the force-key-frame setting), the mean
// and peak bitrates, the frame rate of its output type, the group of pictures
// and the quality/speed trade-off, and emits real Annex-B access units. It
// offers no long-term reference, no per-image buffer and no HEVC: it answers
// those as a transform that lacks them does.
//
// Synchronous mode behaves like the Microsoft software encoder (no events,
// ProcessInput then ProcessOutput); asynchronous mode announces its needs and
// outputs through events, like a hardware transform. Linux files only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "video/transform_mf.h"

class ISVCEncoder;
struct TagEncParamExt;

namespace mf {

// An NV12 input sample of the stand-ins: the bytes are shared with the
// converter's kept image.
class EchantillonNv12 final : public EchantillonMf {
 public:
  explicit EchantillonNv12(std::shared_ptr<const std::vector<std::uint8_t>> octets)
      : donnees(std::move(octets)) {}
  void horodater(std::int64_t t, std::int64_t d) override {
    temps = t;
    duree = d;
  }
  void marquerIdr() override { idr = true; }

  std::shared_ptr<const std::vector<std::uint8_t>> donnees;
  std::int64_t temps = 0, duree = 0;
  bool idr = false;
};

class TransformOpenH264 final : public TransformMf {
 public:
  enum class Mode { synchrone, asynchrone };
  explicit TransformOpenH264(Mode mode);
  ~TransformOpenH264() override;

  bool lireAttributs(bool& asynchrone) override;
  void deverrouillerAsynchrone() override { deverrouille_ = true; }
  void poserBasseLatence() override { basseLatence_ = true; }
  void poserGestionnaireD3d(video::Appareil*) override {}
  bool ouvrirReglages() override { return true; }
  Hr ecrire(Reglage r, const Valeur& v) override;
  Hr lire(Reglage r, Valeur& v) override;
  Hr estGere(Reglage r) override;
  Hr poserTypeSortie(const TypeSortie& t) override;
  Hr typeEntreeDisponible(std::uint32_t i, bool& nv12) override;
  Hr poserTypeEntree(const TypeEntree& t) override;
  bool ouvrirEvenements() override { return mode_ == Mode::asynchrone; }
  Hr lireEvenement(Evenement& e) override;
  Hr message(Message m) override;
  void arreter() override { arrete_ = true; }
  Hr entrer(EchantillonMf& echantillon) override;
  Hr infoSortie(std::uint32_t& drapeaux, std::uint32_t& taille) override;
  Hr sortir(bool fournir, std::uint32_t taille, std::unique_ptr<SortieMf>& sortie) override;

  // What a test or a benchmark may look at.
  std::uint64_t imagesCleForcees() const { return clesForcees_; }
  std::uint32_t debitMoyenEnPlace() const { return moyen_; }

 private:
  struct Unite {
    std::vector<std::uint8_t> octets;
    std::int64_t temps = 0, duree = 0;
  };
  Hr demarrerEncodeur();
  Hr appliquerDebits();

  Mode mode_;
  ISVCEncoder* encodeur_ = nullptr;
  bool deverrouille_ = false, basseLatence_ = false, arrete_ = false, enFlux_ = false;
  bool typeSortiePose_ = false, typeEntreePose_ = false;
  TypeSortie sortie_{};
  std::uint32_t pas_ = 0;
  std::uint32_t modeDebit_ = 1, qualite_ = 50, groupe_ = 0;
  std::uint32_t moyen_ = 0, max_ = 0;
  bool moyenPose_ = false, maxPose_ = false, modePose_ = false, qualitePosee_ = false,
       groupePose_ = false, imagesBPosees_ = false, latencePosee_ = false;
  bool idrAttendue_ = false;
  std::uint64_t clesForcees_ = 0;
  std::deque<Unite> sorties_;
  std::deque<Evenement> evenements_;
  int demandesEnCours_ = 0;
  std::vector<std::uint8_t> chromaU_, chromaV_;
};

// The OpenH264 parameters the stand-in encodes with (also those of the
// benchmark's direct calls): one real-time layer, no frame skipping, no
// scene-change key pictures, CABAC High profile. `pointe` 0: none;
// `groupe` 0: only the first picture is an IDR; `qualite` 0..100 as the
// codec API's quality/speed trade-off.
void parametresOpenH264(TagEncParamExt& p, int largeur, int hauteur, float imagesParSeconde,
                        int moyen, int pointe, unsigned groupe, std::uint32_t qualite);

// A Linux platform whose software H.264 transform runs in `mode` (the
// process's own platform, plateformeSysteme, runs it synchronously, as the
// system's software encoder is).
std::unique_ptr<PlateformeMf> creerPlateformeLinux(TransformOpenH264::Mode mode);

// CPU time spent, process-wide, by the threads that called them, in the CPU
// engine's NV12 preparation and in OpenH264's encoding, µs: the work of an
// encoder call, which a benchmark takes off the calling thread's CPU to see
// the rest of its loop.
std::int64_t cpuEncodageUs();
void compterCpuEncodage(std::int64_t us);

}  // namespace mf

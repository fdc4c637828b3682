// A deterministic encoder for the session's tests. It produces valid Annex-B
// access units of chosen sizes (H.264: SPS 7, PPS 8, IDR slice 5 for key
// pictures, slice 1 otherwise; HEVC: VPS 32, SPS 33, PPS 34 and IDR 19/20,
// else TRAIL 1), keeps a copy of the last image with its real fingerprint,
// keeps consistent counters, records every order the session gives, and can
// misbehave in each way the session must cope with.
//
// Synchronous mode behaves like the NVENC encoder: the unit of a picture is
// delivered before `encoder` returns. Asynchronous mode behaves like a Media
// Foundation transform: a unit comes `retard` calls later (an `encoder` or a
// `recupererSorties` call), marked late.
//
// Single-threaded, like every encoder the session drives.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "video/encodeur.h"

namespace test {

// Builds one Annex-B access unit of exactly `taille` bytes (or the smallest
// valid unit when `taille` is smaller). Payload bytes never form a start code.
std::vector<std::uint8_t> uniteAnnexB(agent::FormatVideo format, bool cle, std::uint64_t graine,
                                      std::size_t taille, bool hevcIdrSansPrecedentes = false);

// The key-picture test the session applies: the first picture slice decides.
bool estImageCle(agent::FormatVideo format, const std::uint8_t* octets, std::size_t taille);

class FakeEncodeur final : public agent::EncodeurVideo {
 public:
  enum class Mode { synchrone, asynchrone };

  struct Reglages {
    Mode mode = Mode::synchrone;
    agent::ChaineEncodage chaine = agent::ChaineEncodage::nvenc;
    agent::FormatVideo format = agent::FormatVideo::h264;
    int imagesParSeconde = 30;
    int kbps = 4000;
    std::size_t tailleCle = 4000;
    std::size_t tailleOrdinaire = 600;
    bool cadenceAChaud = true;
    bool reduitLaTrame = false;
    agent::CapacitesReprise capacites{};
    plafond_image::Plafond plafond{};
    // Asynchronous mode: calls before a unit comes out (0: within its own call).
    int retard = 1;
    // horodatage of each unit: the input counter (1, 2, ...), or 0 when false.
    bool numeroteEntrees = true;
    // Long-term marks: every Nth unit is marked (0: never). Needs
    // capacites.referenceLongue.
    int marqueToutesLes = 0;
    bool appelerSurRemise = true;
  };

  explicit FakeEncodeur(Reglages r);
  FakeEncodeur() : FakeEncodeur(Reglages{}) {}

  // --- Misbehaviours, set by the test at any time --------------------------
  bool ignorerIdr = false;             // answers IDR orders with ordinary pictures
  bool premiereSortieOrdinaire = false;  // the opening picture is not a key picture
  int refuserProchaines = 0;           // next N encoder() calls take nothing
  int erreursProchaines = 0;           // next N calls fail with an encoding error
  int perdreProchainesSorties = 0;     // next N pictures are taken, their unit never comes
  bool cleSpontaneeProchaine = false;  // next unit is a key picture nobody asked for
  bool refuserReconfigurer = false;
  bool refuserCadence = false;         // reconfigurer refuses a frame-rate change only
  bool refuserInvalidation = false;
  bool refuserRepriseLongue = false;   // reprendreSurReferenceLongue answers false
  bool repriseLongueNonTenue = false;  // accepted, then the unit says it was not held
  bool reposerPlafondAccepte = false;
  plafond_image::Decision decisionPlafond{};
  agent::AttenteTravail attente{};
  std::int64_t quantificateur = -1;
  // Sizes of the next units, in order; when empty, the sizes of Reglages.
  std::deque<std::size_t> taillesSuivantes;
  std::shared_ptr<agent::ConvertisseurNv12> convertisseur;

  // --- What the session did -----------------------------------------------
  struct Sortie {
    std::vector<std::uint8_t> octets;
    agent::InfoSortie info;
    bool cle = false;
    std::uint64_t entree = 0;  // input counter of the picture
  };
  std::vector<Sortie> sorties;  // every unit handed to surSortie, in order
  std::vector<std::pair<int, int>> reconfigurations;  // (fps, kbps) asked, accepted or not
  std::vector<std::uint64_t> invalidations;           // accepted horodatages
  std::vector<plafond_image::Verdict> verdicts;
  std::vector<plafond_image::Unite> reposes;
  int ordresIdr = 0;
  int reprisesLongues = 0;
  int tramesRefusees = 0;
  int remises = 0;              // surRemise calls made
  int encodagesSansImage = 0;   // encoder(nullptr) calls
  bool detruit = false;

  // Callback run by the destructor, so a test can see when the session
  // deletes its encoder.
  std::function<void()> surDestruction;

  int imagesParSeconde() const { return fps_; }
  int kbps() const { return kbps_; }
  std::size_t enAttenteDeSortie() const { return file_.size(); }

  ~FakeEncodeur() override;

  bool reconfigurer(int imagesParSeconde, int kbps) override;
  bool cadenceAChaud() const override { return r_.cadenceAChaud; }
  bool encoder(video::Texture* image, const agent::SurSortie& surSortie,
               const agent::SurRemise& surRemise) override;
  bool imagePreparee() const override { return prepare_; }
  agent::Empreinte empreinteDeLaDerniere() override;
  void trameRefusee() override;
  std::shared_ptr<agent::ConvertisseurNv12> cederPreparation() const override {
    return convertisseur;
  }
  bool reduitLaTrame() const override { return r_.reduitLaTrame; }
  bool recupererSorties(const agent::SurSortie& surSortie) override;
  void forcerIdr() override;
  agent::CapacitesReprise capacitesReprise() const override { return r_.capacites; }
  bool invalider(std::uint64_t horodatage) override;
  bool reprendreSurReferenceLongue() override;
  plafond_image::Plafond plafond() const override { return plafond_; }
  bool reposerPlafond(plafond_image::Unite unite) override;
  plafond_image::Decision retenirPlafond(plafond_image::Verdict verdict) override;
  agent::ChaineEncodage chaine() const override { return r_.chaine; }
  agent::FormatVideo format() const override { return r_.format; }
  agent::CompteursEncodeur compteurs() const override { return compteurs_; }
  agent::AttenteTravail travailEnAttente() override { return attente; }

  // Extra counter values (GPU measurements) the test wants reported on top.
  void ajouterAuxCompteurs(const agent::CompteursEncodeur& c) { compteurs_ += c; }

 private:
  struct EnFile {
    std::uint64_t entree = 0;
    int echeance = 0;  // the call number from which it may come out
    int appelPris = 0;
    bool cle = false;
    bool perdue = false;
    agent::InfoSortie info;
    std::size_t taille = 0;
  };

  void livrer(const agent::SurSortie& surSortie);
  void emettre(const EnFile& u, const agent::SurSortie& surSortie, bool enRetard);
  bool copierImage(video::Texture* image);

  Reglages r_;
  int fps_, kbps_;
  plafond_image::Plafond plafond_;
  agent::CompteursEncodeur compteurs_{};
  std::deque<EnFile> file_;
  int appel_ = 0;
  std::uint64_t entrees_ = 0;
  bool idrDemande_ = true;  // the opening picture is a key picture
  bool apresInvalidation_ = false;
  bool repriseDemandee_ = false;
  // The kept image (a copy, as an encoder keeps its prepared input).
  bool prepare_ = false;
  std::vector<std::uint8_t> copie_;
  std::int32_t largeur_ = 0, hauteur_ = 0;
  agent::Empreinte empreinte_{};
};

}  // namespace test

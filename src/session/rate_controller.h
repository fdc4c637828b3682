// Once a second, the session's bitrate, frame rate and wanted height, from
// the phone's reports, the PC's encoding and capture measures and the
// session's situation. Folds each second into the PC struggle detector, the
// PC encoding tier in force and the network step ladder.
//
// Locking: one mutex (`verrou()`) guards everything. Every member below
// expects the caller to hold it, except `hauteurPourChaine` and `demarrage`,
// which take it themselves. The command thread holds it for each phone report
// and announcement; the video thread for each submission, slot, frame,
// setter, getter and turn.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "session/marches.h"
#include "session/palier_pc.h"


namespace regulation {

constexpr std::int32_t kSansLimite = 100000;
constexpr std::int32_t kDebitMin = 400;
constexpr std::int32_t kDebitMax = 24000;

// Figures of one display and phone situation; all the height rules read
// through them. W x H display, R the phone's pixel rate.
struct Situation {
  std::int32_t largeur = 1920;
  std::int32_t hauteur = 1080;
  std::int64_t pixelsParSeconde = 62208000;

  // W x h / max(H, 1).
  std::int64_t largeurA(std::int32_t h) const;
  // The largest h in 0..100000 with h x width(h) x 30 <= R.
  std::int32_t h30() const;
  // h30 rounded down to even, at least 2.
  std::int32_t m30() const;
  // h x width(h) x 1450 / 1000000 kbit/s.
  std::int32_t nominal(std::int32_t h) const;
  // h x width(h) x f <= R.
  bool tient(std::int32_t h, std::int32_t f) const;
};

// The bitrate at frame rate f for a nominal rate at 30 fps.
std::int32_t debitA(std::int32_t f, std::int32_t nominal);

// What one phone report adds to the second's sums.
struct RapportDebit {
  std::int32_t perteLienPct = 0;
  std::int32_t allerRetourMs = 0;   // 0 = none
  std::int32_t images = 0;
  std::int32_t perduesApresReparation = 0;
  std::int32_t imagesTelephone = 0;
  std::int32_t retardsTelephone = 0;
};

// Cumulative encoder and slot figures for the reports.
struct CumulsEncodeur {
  std::uint64_t soumissions = 0;
  std::uint64_t creneauxVides = 0;
  std::uint64_t enRetard = 0;
  std::uint64_t encodageUs = 0;
  std::array<std::uint32_t, 1001> durees{};  // 1 ms buckets, the last 1000 ms and more
  std::uint64_t imagesApresVides = 0;
  std::uint64_t videsNonJuges = 0;
  std::uint64_t dementis = 0;
  std::uint64_t misesAJourEnTrop = 0;
  std::array<std::uint32_t, 1001> enTrop{};
  std::uint64_t refuseesSansImage = 0;
};


}  // namespace regulation

struct ResultatTour {
  std::int32_t debit = 0;
  std::int32_t cadence = 0;
  std::int32_t hauteur = 0;
  bool change = false;
  bool hauteurChangee = false;
  marches::Decision decision;
  marches::Statistiques statistiques;
  palier_pc::Mesure mesure;
  palier_pc::Issue palier;
  // 0 none, 1 the PC started to struggle, 2 it stopped.
  std::uint8_t evenementDifficulte = 0;
  std::int32_t secondesDifficulte = 0;
  // Oldest first: the belied slots and the slots aimed at (the frame rate) of
  // the last three seconds.
  std::array<std::int32_t, 3> dementis{};
  std::array<std::int32_t, 3> vises{};
  // False in the record the video loop makes when no turn ran.
  bool reel = true;
};

class RateController {
 public:
  RateController();
  RateController(const RateController&) = delete;
  RateController& operator=(const RateController&) = delete;

  std::mutex& verrou() { return mutex_; }

  // One regulation turn; caller holds the mutex, at most once a second.
  ResultatTour unTour(std::int64_t nonConfirmeMs, std::int32_t exemplaires,
                      std::int64_t maintenantUs);
  // The record of an iteration without a turn: the values in force, no
  // change, `reel` false. Caller holds the mutex.
  ResultatTour sansTour() const;
  // The wanted height for the present situation; caller holds the mutex.
  std::int32_t hauteurVoulue() const;
  // The height to offer a chain at an encoder opening; takes the mutex.
  std::int32_t hauteurPourChaine(bool chaineLogicielle);
  // Whether the session may start at 60 fps; takes the mutex.
  bool demarrage();

  // Accounting (caller holds the mutex).
  void noterRapport(const regulation::RapportDebit& r);
  // Stores the phone's decoding capability and recomputes the wanted height,
  // which it returns.
  std::int32_t annoncerTelephone(std::int32_t lignes, std::int64_t pixelsParSeconde);
  void noterSoumission(std::int64_t dureeUs, bool acceptee, bool avecImage);
  void noterCreneauVide(std::int64_t debutAcquisitionUs, std::int64_t delaiUs);
  void noterImage(std::int64_t presentationUs, std::int64_t miseAJour, std::int64_t periodeUs,
                  std::int64_t maintenantUs);
  void captureReconstruite();

  // Setters of the video loop (caller holds the mutex).
  void definirAffichage(std::int32_t largeur, std::int32_t hauteur);
  void definirRafraichissement(std::int64_t milliHertz) { rafraichissementMHz_ = milliHertz; }
  void definirChaineLogicielle(bool logicielle) { chaineLogicielle_ = logicielle; }
  void definirRetenueChaine(std::int32_t plafondLignes, bool refusee);
  void definirPlafondTropGrand(std::int32_t lignes) { plafondTropGrand_ = lignes; }
  void definirHauteur(std::int32_t h) { hauteur_ = h; }
  std::int64_t dernierTourNs() const { return dernierTourNs_; }
  void definirDernierTourNs(std::int64_t ns) { dernierTourNs_ = ns; }

  // Getters (caller holds the mutex).
  std::int32_t debit() const { return debit_; }
  std::int32_t cadence() const { return cadence_; }
  std::int32_t hauteur() const { return hauteur_; }
  const marches::Echelle& echelle() const { return echelle_; }
  const palier_pc::Palier& palierMateriel() const { return palierMateriel_; }
  const palier_pc::Palier& palierLogiciel() const { return palierLogiciel_; }
  const palier_pc::Palier& palierEnVigueur() const;
  const regulation::CumulsEncodeur& cumuls() const { return cumuls_; }
  bool enDifficulte() const { return difficulte_; }
  // 60 or 30 (before the ladder's cap), for the tier in force.
  std::int32_t cadencePossible() const { return cadencePour(palierEnVigueur()); }
  regulation::Situation situation() const;
  std::int32_t lignesTelephone() const { return lignesTelephone_; }
  std::int32_t plafondTropGrand() const { return plafondTropGrand_; }
  std::int64_t rafraichissement() const { return rafraichissementMHz_; }
  std::int32_t hauteurAffichage() const { return hauteurAffichage_; }
  std::int32_t plafondChaine() const { return plafondChaine_; }
  bool chaineRefusee() const { return chaineRefusee_; }

 private:
  // min(H, chain cap, phone lines, too-big cap).
  std::int32_t lignesAutorisees() const;
  std::int32_t cadencePour(const palier_pc::Palier& palier) const;
  std::int32_t plafondDeMarche() const;

  std::mutex mutex_;
  bool chaineLogicielle_ = false;
  std::int32_t plafondChaine_ = regulation::kSansLimite;
  bool chaineRefusee_ = false;
  palier_pc::Palier palierMateriel_ = palier_pc::Palier::materiel();
  palier_pc::Palier palierLogiciel_ = palier_pc::Palier::logiciel();
  std::int32_t plafondTropGrand_ = regulation::kSansLimite;
  regulation::CumulsEncodeur cumuls_;

  // The current second's PC measure.
  std::int32_t images_ = 0;
  std::uint64_t encodageUs_ = 0;
  std::int32_t enRetard_ = 0;
  std::int32_t vides_ = 0;
  std::int32_t dementis_ = 0;
  std::int64_t tourPrecedentUs_ = -1;

  // Slot tracking.
  std::int64_t videsDepuisImage_ = 0;
  std::int64_t finDernierVideUs_ = 0;
  std::int64_t presentationPrecedenteUs_ = 0;
  bool presentationPrecedente_ = false;
  bool presentationsRapides_ = false;

  // PC struggle detector.
  bool difficulte_ = false;
  std::int32_t secondesDifficulte_ = 0;
  std::int32_t calmesDifficulte_ = 0;
  std::array<std::int32_t, 3> anneauDementis_{};
  std::array<std::int32_t, 3> anneauCadences_{};
  std::int32_t indiceAnneaux_ = 0;

  std::int32_t debit_ = 5000;
  std::int32_t largeur_ = 1920;
  std::int32_t hauteurAffichage_ = 1080;
  std::int32_t lignesTelephone_ = 1080;
  std::int64_t pixelsTelephone_ = 62208000;
  std::int64_t rafraichissementMHz_ = 0;
  std::int32_t cadence_ = 30;
  std::int32_t hauteur_ = 1080;

  marches::Echelle echelle_;

  // The current second's report sums.
  std::int32_t rapports_ = 0;
  std::int32_t imagesRapportees_ = 0;
  std::int32_t perdues_ = 0;
  std::int32_t allerRetourMin_ = -1;
  std::int32_t imagesTelephone_ = 0;
  std::int32_t retardsTelephone_ = 0;
  std::int64_t perteLienPonderee_ = 0;
  bool rapportArrive_ = false;

  std::int32_t toursVersHausse_ = 0;
  std::int32_t toursSilencieux_ = 0;
  std::int32_t excesPrecedent_ = -1;

  std::int64_t dernierTourNs_ = 0;
};

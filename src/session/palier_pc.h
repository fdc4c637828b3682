// The PC half of rate control: a line bound that the PC's encoder can
// sustain, lowered one rung after tense seconds, checked on trial, raised
// again after calm seconds when the predicted cost fits. Told one second at a
// time by the rate controller, under its mutex; reads no clock.
#pragma once

#include <array>
#include <cstdint>

namespace palier_pc {

constexpr std::int32_t kSansBorne = 100000;
constexpr std::array<std::int32_t, 5> kEchelons = {1440, 1080, 720, 480, 360};

// 1440 -> 0 ... 360 -> 4; any other line count -> 5 (the slot of "no bound").
int indiceEchelon(std::int32_t lignes);

// The PC's measure of one second.
struct Mesure {
  std::int32_t images = 0;
  std::int64_t encodageUs = 0;
  std::int64_t ecouleUs = 0;
  std::int32_t cadence = 0;
  std::int32_t enRetard = 0;
  std::int32_t creneauxVides = 0;
  std::int32_t creneauxDementis = 0;
  std::int32_t hauteur = 0;
  bool pcEnDifficulte = false;
  friend bool operator==(const Mesure&, const Mesure&) = default;
};

// Fewer than 90 % of the slots that had work were encoded, and the encoder was
// busy (90 % of the time) or late (10 % of the frames): the PC fell behind.
bool secondeCourte(const Mesure& m);

enum Evenement : std::uint8_t {
  kAucun = 0,
  kAbaissee = 1,    // bound lowered after tense seconds (a trial starts)
  kRelevee = 2,     // bound raised after measured calm seconds
  kEssaiRate = 3,   // the trial did not relieve the PC; bound back
};
enum EvenementTension : std::uint8_t {
  kTensionAucune = 0,
  kTensionDebut = 1,  // the PC now holds the frame rate down
  kTensionFin = 2,    // the PC keeps up again
};

struct Issue {
  std::uint8_t evenement = kAucun;
  std::uint8_t evenementTension = kTensionAucune;
  std::int32_t borneAvant = 0;
  std::int32_t borneApres = 0;
  std::int32_t hauteur = 0;
  std::int32_t cadence = 0;
  // The stretch that supports the event (tense stretch, calm entries or trial).
  std::int32_t secondes = 0;
  std::int64_t images = 0;
  std::int64_t encodageUs = 0;
  std::int64_t ecouleUs = 0;
  std::int64_t enRetard = 0;
  // Failed trial: per-frame encode time during the trial and before it (µs),
  // and the height encoded before it.
  std::int64_t parImageEssaiUs = 0;
  std::int64_t parImageAvantUs = 0;
  std::int32_t hauteurAvant = 0;
  // Raise: the height the per-frame cost is predicted for.
  std::int32_t hauteurPrevue = 0;
  // Raise: the cost ratio used and the measured ratio (per mille, 0 = none).
  std::int64_t numerateur = 0;
  std::int64_t denominateur = 0;
  std::int64_t ratioMesure = 0;
  // Tension start: the excluded rung (lines) and the seconds its exclusion
  // still runs, both 0 when the tier is at its floor; failed trial: the
  // tried rung and the length of its new exclusion.
  std::int32_t echelonExclu = 0;
  std::int64_t exclusionRestante = 0;
  // Tension end: seconds spent in tension.
  std::int32_t secondesTension = 0;
  friend bool operator==(const Issue&, const Issue&) = default;
};

class Palier {
 public:
  // borne: 100000 (none) for the hardware tier, 720 for the software one;
  // plancher: 480 and 360.
  Palier(std::int32_t borne, std::int32_t plancher);
  static Palier materiel() { return Palier(kSansBorne, 480); }
  static Palier logiciel() { return Palier(720, 360); }

  // One second's measure m under the line bound of every other limit.
  Issue observer(const Mesure& m, std::int32_t borneAutres);

  std::int32_t borne() const { return borne_; }
  bool soixante() const { return soixante_; }
  std::int32_t plusBasse() const { return plusBasse_; }
  std::int32_t plancher() const { return plancher_; }
  bool enTension() const { return tension_; }
  std::int32_t dureeTension() const { return dureeTension_; }
  bool essaiEnCours() const { return essai_.actif; }
  std::int32_t multiplicateur(std::int32_t lignes) const;
  std::int64_t exclusion(std::int32_t lignes) const;      // seconds, 0 = none
  std::int64_t excluJusqua(std::int32_t lignes) const;    // second counter value
  std::int64_t ratioMesure(std::int32_t lignes) const;    // per mille, 0 = none
  std::int64_t seconde() const { return t_; }

 private:
  struct Sommes {
    std::int64_t images = 0;
    std::int64_t encodageUs = 0;
    std::int64_t ecouleUs = 0;
    std::int64_t enRetard = 0;
    void ajouter(const Mesure& m);
  };
  struct Essai {
    bool actif = false;
    std::int32_t hauteur = 0;
    std::int32_t borneAvant = 0;
    std::int32_t hauteurAvant = 0;
    std::int32_t tenduesAvant = 0;
    Sommes avant;
    std::int32_t secondes = 0;
    std::int32_t courtes = 0;
    Sommes pendant;
  };
  struct Echelon {
    std::int32_t multiplicateur = 1;
    std::int32_t ratioDepuis = 0;  // the height the ratio was measured from
    std::int64_t ratio = 0;        // per mille
    std::int64_t exclusion = 0;    // seconds
    std::int64_t excluJusqua = 0;
  };

  void effacerTension();
  // The stretch that supports an event, into its record.
  static void appuyer(Issue& r, std::int32_t secondes, const Sommes& s);
  Issue relever(const Mesure& m, std::int32_t borneAutres, Issue r);

  std::int32_t borne_;
  std::int32_t plusBasse_;
  std::int32_t plancher_;
  std::int32_t hauteurMesuree_ = 0;
  std::int32_t cadenceMesuree_ = 0;
  // The tense stretch: its seconds and their sums.
  std::int32_t tendues_ = 0;
  Sommes sommesTendues_;
  Essai essai_;
  std::array<Mesure, 60> calmes_{};
  std::int64_t calmesEcrits_ = 0;
  std::int32_t calmesRemplis_ = 0;
  std::int64_t t_ = 0;
  std::int64_t dernierRelevement_ = 0;
  std::array<Echelon, 6> echelons_{};
  bool tension_ = false;
  std::int32_t calmeTension_ = 0;
  std::int32_t dureeTension_ = 0;
  bool soixante_ = false;
};

}  // namespace palier_pc

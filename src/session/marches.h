// The network half of rate control: a ladder of five steps from no limit
// (step 0) to 480 lines at 30 fps (step 4). Told one second at a time by the
// rate controller, under its mutex; moves at most one step per second. Reads
// no clock: its time is the count of observations.
#pragma once

#include <array>
#include <cstdint>

#include "session/palier_pc.h"

namespace marches {

constexpr int kMarches = 5;
// Per step: c0 line cap (0 none), c1 frame-rate cap (0 none), c2 unused, c3
// loss after repair that moves down (per mille), c4 latency excess that moves
// down (ms), c5 unused, c6|c7 unconfirmed time that moves down (ms, low and
// high words), c8 seconds of history to move up, c9 loss after repair allowed
// to move up (per mille), c10 excess that makes a latency second (ms), c11
// link loss allowed to move up (%), c12 moving up also needs PC margin and a
// phone that keeps up, c13 link loss allowed with two copies in force (%).
inline constexpr std::array<std::array<std::int32_t, 14>, kMarches> kTable = {{
    {0, 0, 1, 50, 80, 0, 4000, 0, 0, 0, 0, 0, 0, 0},
    {0, 30, 0, 50, 80, 0, 4000, 0, 10, 10, 40, 10, 1, 25},
    {1080, 30, 0, 50, 80, 0, 4000, 0, 12, 10, 40, 10, 0, 10},
    {720, 30, 0, 50, 80, 0, 4000, 0, 15, 10, 40, 10, 0, 10},
    {480, 30, 0, 50, 80, 0, 4000, 0, 12, 10, 40, 15, 0, 15},
}};

enum Regle : std::uint8_t {
  kAucune = 0,
  kPerteApresReparation = 1,
  kLatence = 2,
  kRepriseNonRecue = 3,
  kLienSain = 4,
  kPcNeTientPas = 5,
  kTelephoneNeTientPas = 6,
};
// The names the video loop logs; "?" for an unknown number.
const char* nomRegle(std::uint8_t regle);

// Lines in the low half, frame rate in the high half of one 64-bit word.
struct Bornes {
  std::int32_t lignes = 0;
  std::int32_t cadence = 0;
};

struct Seconde {
  std::int32_t rapports = 0;
  std::int32_t images = 0;
  std::int32_t perdues = 0;          // images lost after repair
  std::int32_t perteLien = 0;        // %, weighted by images; 0 without images
  std::int32_t allerRetourMin = -1;  // ms, -1 = none
  std::int64_t nonConfirmeMs = 0;
  bool deuxExemplaires = false;
  // The PC's measure of the second, and in it the PC-struggling flag; its
  // height is not read here.
  palier_pc::Mesure pc;
  std::int32_t imagesTelephone = 0;
  std::int32_t retardsTelephone = 0;
  bool palierChange = false;
};

struct Statistiques {
  std::int32_t secondes = 0;
  std::int32_t secondesAvecPerte = 0;
  std::int32_t perdues = 0;
  std::int32_t images = 0;
  std::int32_t perteLienMoyenne = -1;
  std::int32_t perteLienMin = -1;
  std::int32_t perteLienMax = -1;
  std::int32_t secondesAuDela25 = 0;
  std::int32_t allerRetour = -1;
  std::int32_t allerRetourMin = -1;
  std::int32_t exces = -1;
  std::int32_t baisseMin = 0;
  std::int64_t nonConfirmeMs = 0;
  bool deuxExemplaires = false;
  std::int32_t historique = 0;
  std::int32_t secondesPourMonter = 0;
  friend bool operator==(const Statistiques&, const Statistiques&) = default;
};

struct Decision {
  std::int32_t avant = 0;
  std::int32_t apres = 0;
  std::uint8_t regle = kAucune;
  std::int32_t lignes = 0;
  std::int32_t cadence = 0;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Effective limits of step k under the bounds.
std::int32_t lignesDe(int marche, Bornes b);
std::int32_t cadenceDe(int marche, Bornes b);
bool equivalentes(int a, int b, Bornes bornes);

class Echelle {
 public:
  Decision observer(const Seconde& s, Bornes b);

  int marche() const { return marche_; }
  const Statistiques& statistiques() const { return stats_; }
  bool aChangeDeMarche() const { return marcheChangee_; }
  bool promotionBloquee() const { return promotionBloquee_; }
  bool reseauAQuitteZero() const { return reseauAQuitteZero_; }
  bool maintienReseau() const { return maintiens_[0].actif; }
  std::uint64_t secondesTenuesReseau() const { return tenues_[0]; }
  std::uint64_t secondesTenuesPc() const { return tenues_[1]; }
  std::uint64_t secondesTenuesTelephone() const { return tenues_[2]; }
  std::int32_t multiplicateur(int marche) const { return multiplicateurs_[static_cast<std::size_t>(marche)]; }
  std::int64_t seconde() const { return t_; }

 private:
  // What accumulates between two history entries.
  struct Cumuls {
    std::int32_t secondesLatence = 0;
    std::int32_t secondesNonConfirmees = 0;
    std::int64_t encodageUs = 0;
    std::int64_t ecouleUs = 0;
    std::int32_t imagesTelephone = 0;
    std::int32_t retardsTelephone = 0;
  };
  struct Entree {
    std::int64_t seconde = 0;
    std::int32_t images = 0;
    std::int32_t perdues = 0;
    std::int32_t perteLienPonderee = 0;
    Cumuls cumuls;  // since the previous entry
    bool trou = false;
  };
  struct Maintien {
    bool actif = false;
    std::int32_t calmes = 0;
  };

  const Entree& recente(int i) const;  // i = 0: the newest entry
  void repartir();                     // a fresh history for a new step or tier
  bool monteePermise(int e, bool deuxExemplaires, bool pcEnDifficulte);

  int marche_ = 1;
  std::int64_t t_ = 0;
  std::array<Entree, 64> historique_{};
  std::int64_t ecrites_ = 0;
  std::int32_t rempli_ = 0;
  Cumuls cumuls_;
  bool precedenteVide_ = false;
  std::int32_t perduesNonConfirme_ = 0;
  std::int32_t secondesPcCourtes_ = 0;
  std::array<std::int32_t, 3> exces_{};
  std::int64_t excesEcrits_ = 0;
  std::int32_t excesValides_ = 0;
  std::array<std::int32_t, 30> allersRetours_{};
  std::int64_t allersRetoursEcrits_ = 0;
  std::int32_t allerRetourMin_ = -1;
  std::int32_t baisseMin_ = 0;
  bool estDescendue_ = false;
  bool marcheChangee_ = false;
  bool promotionBloquee_ = false;
  std::int32_t cadencePrecedente_ = 0;
  std::int64_t derniereDescente_ = 0;
  std::array<std::int64_t, kMarches> derniereMontee_{};
  std::array<std::int32_t, kMarches> multiplicateurs_{1, 1, 1, 1, 1};
  Statistiques stats_;
  std::array<Maintien, 3> maintiens_{};  // network, PC, phone
  bool seulementCadence_ = false;
  bool reseauAQuitteZero_ = false;
  std::array<std::uint64_t, 3> tenues_{};
};

}  // namespace marches

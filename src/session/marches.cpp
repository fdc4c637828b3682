#include "session/marches.h"

#include <algorithm>
#include <cstdint>

namespace marches {
namespace {

constexpr std::int64_t kAgeFenetre = 7;       // seconds an entry stays in a window
constexpr std::int32_t kSecondesFenetre = 3;
constexpr std::int32_t kImagesFenetre = 20;
constexpr std::int32_t kSecondesFenetreMax = 6;
constexpr std::int64_t kNonConfirmeSeconde = 2000;  // ms that make an unconfirmed second
constexpr std::int64_t kDescenteRecente = 5;
constexpr std::int64_t kMonteeRecente = 11;
constexpr std::int32_t kMultiplicateurMax = 4;
constexpr std::int32_t kCalmesMaintien = 4;

std::int64_t seuilNonConfirme(int marche) {
  const auto& l = kTable[static_cast<std::size_t>(marche)];
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(l[6])) |
                                   (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l[7])) << 32));
}

bool regleReseau(std::uint8_t r) {
  return r == kPerteApresReparation || r == kLatence || r == kRepriseNonRecue;
}

}  // namespace

const char* nomRegle(std::uint8_t regle) {
  switch (regle) {
    case kAucune: return "aucune";
    case kPerteApresReparation: return "perte apres reparation";
    case kLatence: return "latence au-dessus du minimum";
    case kRepriseNonRecue: return "images de reprise non recues";
    case kLienSain: return "lien sain";
    case kPcNeTientPas: return "le PC ne tient pas";
    case kTelephoneNeTientPas: return "le telephone ne tient pas";
    default: return "?";
  }
}

std::int32_t lignesDe(int marche, Bornes b) {
  const std::int32_t c0 = kTable[static_cast<std::size_t>(marche)][0];
  return c0 > 0 ? std::min(c0, b.lignes) : b.lignes;
}

std::int32_t cadenceDe(int marche, Bornes b) {
  const std::int32_t c1 = kTable[static_cast<std::size_t>(marche)][1];
  return c1 > 0 ? std::min(c1, b.cadence) : b.cadence;
}

bool equivalentes(int a, int b, Bornes bornes) {
  return lignesDe(a, bornes) == lignesDe(b, bornes) && cadenceDe(a, bornes) == cadenceDe(b, bornes);
}

const Echelle::Entree& Echelle::recente(int i) const {
  const std::int64_t n = static_cast<std::int64_t>(historique_.size());
  return historique_[static_cast<std::size_t>(((ecrites_ - 1 - i) % n + n) % n)];
}

void Echelle::repartir() {
  rempli_ = 0;
  cumuls_ = {};
  excesValides_ = 0;
  perduesNonConfirme_ = 0;
}

bool Echelle::monteePermise(int e, bool deuxExemplaires, bool pcEnDifficulte) {
  if (e <= 0) return false;
  const auto& l = kTable[static_cast<std::size_t>(e)];
  const std::int32_t n = l[8] * multiplicateurs_[static_cast<std::size_t>(e - 1)];
  if (rempli_ < n) return false;
  std::int64_t perdues = 0, images = 0, ponderee = 0;
  std::int64_t latence = cumuls_.secondesLatence;
  std::int64_t nonConfirmees = cumuls_.secondesNonConfirmees;
  std::int64_t encodage = cumuls_.encodageUs, ecoule = cumuls_.ecouleUs;
  std::int64_t retards = cumuls_.retardsTelephone;
  for (std::int32_t i = 0; i < n; ++i) {
    const Entree& en = recente(i);
    perdues += en.perdues;
    images += en.images;
    ponderee += en.perteLienPonderee;
    latence += en.cumuls.secondesLatence;
    nonConfirmees += en.cumuls.secondesNonConfirmees;
    encodage += en.cumuls.encodageUs;
    ecoule += en.cumuls.ecouleUs;
    retards += en.cumuls.retardsTelephone;
  }
  const std::int64_t seuilLien = deuxExemplaires ? l[13] : l[11];
  bool ok = (perdues < 2 || perdues * 1000 <= l[9] * images) && latence <= 2 &&
            nonConfirmees == 0 && ponderee <= seuilLien * images && !pcEnDifficulte;
  if (ok && l[12] != 0) ok = encodage * 100 <= ecoule * 40 && retards < 2;
  if (!ok) promotionBloquee_ = true;
  return ok;
}

Decision Echelle::observer(const Seconde& s, Bornes b) {
  // 1. A new PC tier bound changes what the seconds measure. Whether the
  // second before carried images is a fact about the link, not a measure,
  // so the gap flag survives this clearing (and that of a step change).
  if (s.palierChange) {
    repartir();
    stats_.historique = 0;
  }

  // 2.
  if (b.cadence > cadencePrecedente_ && !marcheChangee_) promotionBloquee_ = false;
  cadencePrecedente_ = b.cadence;

  // 3. Round trips and the excess over their minimum.
  t_ += 1;
  const std::int32_t r = s.allerRetourMin;
  baisseMin_ = (r > 0 && allerRetourMin_ > r) ? allerRetourMin_ - r : 0;
  allersRetours_[static_cast<std::size_t>(allersRetoursEcrits_ % 30)] = r;
  allersRetoursEcrits_ += 1;
  allerRetourMin_ = -1;
  for (std::int64_t i = 0; i < std::min<std::int64_t>(allersRetoursEcrits_, 30); ++i) {
    const std::int32_t v = allersRetours_[static_cast<std::size_t>(i)];
    if (v > 0 && (allerRetourMin_ < 0 || v < allerRetourMin_)) allerRetourMin_ = v;
  }
  const std::int32_t exces = (r > 0 && allerRetourMin_ > 0) ? r - allerRetourMin_ : -1;
  exces_[static_cast<std::size_t>(excesEcrits_ % 3)] = exces;
  excesEcrits_ += 1;
  excesValides_ = std::min(excesValides_ + 1, 3);

  // 4. The canonical step: the lowest step equivalent to the current one.
  const int marche = marche_;
  int e = marche;
  while (e > 0 && equivalentes(e - 1, marche, b)) --e;
  const auto& ligneE = kTable[static_cast<std::size_t>(e)];

  // 5. The accumulators are kept at every step; only a step that can be left
  // upwards counts latency and unconfirmed seconds.
  if (ligneE[8] > 0) {
    if (exces > ligneE[10]) cumuls_.secondesLatence += 1;
    if (s.nonConfirmeMs >= kNonConfirmeSeconde) cumuls_.secondesNonConfirmees += 1;
  }
  cumuls_.encodageUs += s.pc.encodageUs;
  cumuls_.ecouleUs += s.pc.ecouleUs;
  cumuls_.imagesTelephone += s.imagesTelephone;
  cumuls_.retardsTelephone += s.retardsTelephone;

  // 6. History.
  if (s.images > 0) {
    Entree& en = historique_[static_cast<std::size_t>(ecrites_ % 64)];
    en.seconde = t_;
    en.images = s.images;
    en.perdues = s.perdues;
    en.perteLienPonderee = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{s.perteLien} * s.images, INT32_MAX));
    en.cumuls = cumuls_;
    en.trou = precedenteVide_;
    ecrites_ += 1;
    rempli_ = std::min(rempli_ + 1, 64);
    cumuls_ = {};
  }
  precedenteVide_ = s.images == 0;
  perduesNonConfirme_ = s.nonConfirmeMs > 0 ? perduesNonConfirme_ + s.perdues : 0;

  // 7. PC-short seconds. A second that cannot be judged (no elapsed time, no
  // frame rate, or the struggle detector already speaking) breaks the run.
  const palier_pc::Mesure& pc = s.pc;
  bool courte = false;
  if (pc.ecouleUs > 0 && pc.cadence > 0 && !pc.pcEnDifficulte) {
    courte = palier_pc::secondeCourte(pc);
    // Above 30 fps a PC still past 33 frames a second with its encoder not
    // saturated is keeping up well enough.
    const bool occupe = __int128{pc.encodageUs} * 10 >= __int128{pc.ecouleUs} * 9;
    if (courte && pc.cadence > 30 && !occupe &&
        __int128{pc.images} * 1000000 > __int128{33} * pc.ecouleUs) {
      courte = false;
    }
  }
  secondesPcCourtes_ = courte ? secondesPcCourtes_ + 1 : 0;
  const bool pcNeTientPas = secondesPcCourtes_ > 2;

  // 8. Loss window; 9. phone window.
  std::int32_t secondes = 0, avecPerte = 0, perdues = 0, images = 0;
  std::int64_t ponderee = 0;
  std::int32_t pMin = -1, pMax = -1, auDela25 = 0;
  std::int32_t secTel = 0, imagesTel = 0, retardsTel = 0, secRetards = 0;
  bool perteFinie = false;
  for (std::int32_t i = 0; i < rempli_; ++i) {
    const Entree& en = recente(i);
    if (t_ - en.seconde > kAgeFenetre) break;
    if (en.trou) continue;
    if (!perteFinie) {
      secondes += 1;
      if (en.perdues > 0) avecPerte += 1;
      perdues += en.perdues;
      images += en.images;
      ponderee += en.perteLienPonderee;
      const std::int32_t p = en.perteLienPonderee / en.images;
      pMin = pMin < 0 ? p : std::min(pMin, p);
      pMax = std::max(pMax, p);
      if (p > 25) auDela25 += 1;
      if ((secondes >= kSecondesFenetre && images >= kImagesFenetre) ||
          secondes >= kSecondesFenetreMax) {
        perteFinie = true;
      }
    }
    // The phone window has no early stop of its own: up to 6 seconds, so
    // that "2 seconds with late frames" can be seen beyond the first 3.
    if (secTel < kSecondesFenetreMax) {
      secTel += 1;
      imagesTel += en.cumuls.imagesTelephone;
      retardsTel += en.cumuls.retardsTelephone;
      if (en.cumuls.retardsTelephone > 0) secRetards += 1;
    }
    if (perteFinie && secTel >= kSecondesFenetreMax) break;
  }
  const bool fenetreValide = secondes >= kSecondesFenetre && images >= kImagesFenetre;
  const bool perteDetectee = fenetreValide && avecPerte >= 2;
  const bool telephoneNeTientPas = secTel >= 3 && imagesTel >= kImagesFenetre &&
                                   std::int64_t{retardsTel} * 10 >= imagesTel && secRetards >= 2;

  // 10. The rules of the second, read on the current step's row.
  const auto& ligneS = kTable[static_cast<std::size_t>(marche)];
  std::uint8_t reseau = kAucune;
  if (perteDetectee && std::int64_t{perdues} * 1000 >= std::int64_t{images} * ligneS[3]) {
    reseau = kPerteApresReparation;
  } else if (excesValides_ == 3 && std::all_of(exces_.begin(), exces_.end(),
                                                [&](std::int32_t x) { return x >= ligneS[4]; })) {
    reseau = kLatence;
  } else if (s.rapports > 0 && s.nonConfirmeMs >= seuilNonConfirme(marche) &&
             perduesNonConfirme_ > 1) {
    reseau = kRepriseNonRecue;
  }
  const std::uint8_t pcTel =
      pcNeTientPas ? kPcNeTientPas : (telephoneNeTientPas ? kTelephoneNeTientPas : kAucune);

  // 11. Window statistics.
  stats_.secondes = secondes;
  stats_.secondesAvecPerte = avecPerte;
  stats_.perdues = perdues;
  stats_.images = images;
  stats_.perteLienMoyenne = images > 0 ? static_cast<std::int32_t>(ponderee / images) : -1;
  stats_.perteLienMin = fenetreValide ? pMin : -1;
  stats_.perteLienMax = fenetreValide ? pMax : -1;
  stats_.secondesAuDela25 = fenetreValide ? auDela25 : 0;
  stats_.allerRetour = r;
  stats_.allerRetourMin = allerRetourMin_;
  stats_.exces = exces;
  stats_.baisseMin = baisseMin_;
  stats_.nonConfirmeMs = s.nonConfirmeMs;
  stats_.deuxExemplaires = s.deuxExemplaires;
  stats_.historique = rempli_;
  stats_.secondesPourMonter =
      e == 0 ? 0 : ligneE[8] * multiplicateurs_[static_cast<std::size_t>(e - 1)];

  // 12. Decision.
  if (s.nonConfirmeMs == 0) seulementCadence_ = false;
  const bool descenteRecente = estDescendue_ && t_ - derniereDescente_ < kDescenteRecente;
  const bool montee = monteePermise(e, s.deuxExemplaires, pc.pcEnDifficulte);
  int pire = -1;
  for (int k = marche + 1; k < kMarches; ++k) {
    if (!equivalentes(k, marche, b)) {
      pire = k;
      break;
    }
  }
  int nouvelle = marche;
  std::uint8_t regle = kAucune;
  if (pire >= 0) {
    if (descenteRecente) {
      // Right after a move down only a move that the frame rate alone paid
      // for may go on, and only for loss or missing recovery images.
      if (seulementCadence_ && (reseau == kPerteApresReparation || reseau == kRepriseNonRecue)) {
        nouvelle = pire;
        regle = reseau;
      }
    } else if (reseau != kAucune) {
      nouvelle = pire;
      regle = reseau;
    } else if (pcTel != kAucune && lignesDe(pire, b) == lignesDe(marche, b)) {
      nouvelle = pire;
      regle = pcTel;
    }
  }
  const bool bloqueeParReseau = pire < 0 && reseau != kAucune;
  if (nouvelle == marche && marche > 0 && montee && !bloqueeParReseau) {
    nouvelle = e - 1;
    regle = kLienSain;
  }

  if (nouvelle != marche) {
    if (nouvelle > marche) {
      derniereDescente_ = t_;
      estDescendue_ = true;
      seulementCadence_ = lignesDe(nouvelle, b) == lignesDe(marche, b);
      auto& montee0 = derniereMontee_[static_cast<std::size_t>(marche)];
      if (montee0 > 0 && t_ - montee0 < kMonteeRecente) {
        auto& m = multiplicateurs_[static_cast<std::size_t>(marche)];
        m = std::min(m * 2, kMultiplicateurMax);
        montee0 = 0;
      }
      // Only the move to step 1 itself: a move from 0 that skips an
      // equivalent step 1 lowers the lines, which the flag is not about.
      if (marche == 0 && nouvelle == 1) reseauAQuitteZero_ = regleReseau(regle);
    } else {
      seulementCadence_ = false;
      derniereMontee_[static_cast<std::size_t>(nouvelle)] = t_;
      if (nouvelle == 0) reseauAQuitteZero_ = false;
    }
    marcheChangee_ = true;
    marche_ = nouvelle;
    repartir();
  }

  // 13. Held seconds. Every hold is kept as it is, at every step (they only
  // feed the detail report). A hold released in this very second (its fifth
  // quiet one) no longer counts it.
  const bool conditions[3] = {reseau != kAucune, pcNeTientPas, telephoneNeTientPas};
  for (int i = 0; i < 3; ++i) {
    Maintien& m = maintiens_[static_cast<std::size_t>(i)];
    if (conditions[i]) {
      m.actif = true;
      m.calmes = 0;
    } else if (m.actif) {
      m.calmes += 1;
      if (m.calmes > kCalmesMaintien) m.actif = false;
    }
    if (conditions[i] || m.actif) tenues_[static_cast<std::size_t>(i)] += 1;
  }

  Decision d;
  d.avant = marche;
  d.apres = marche_;
  d.regle = nouvelle != marche ? regle : static_cast<std::uint8_t>(kAucune);
  d.lignes = lignesDe(marche_, b);
  d.cadence = cadenceDe(marche_, b);
  return d;
}

}  // namespace marches

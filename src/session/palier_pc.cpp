/*
 * Adjusts the PC's line bound from one measure per second, passed to observer. Three short seconds
 * in a row lower the bound one rung and open a trial, whose verdict compares the cost per frame
 * before and during it: the rung is kept, or the old bound returns and the rung is excluded for a
 * time. When no rung can be tried at 30 fps or less, tension is flagged instead. Calm seconds at
 * the bound lead to relever, which raises it if the predicted cost fits. Exclusions and delays are
 * counted in observed seconds, t_.
 */
#include "session/palier_pc.h"

#include <algorithm>
#include <numeric>

namespace palier_pc {
namespace {

using I128 = __int128;

constexpr int kSecondesTendues = 3;     // tense seconds that lower the bound
constexpr int kSecondesEssai = 5;       // seconds a trial lasts
constexpr int kImagesCalmes = 10;       // frames for a second to count as measured
constexpr int kCalmesParMultiplicateur = 15;
constexpr std::int32_t kMultiplicateurMax = 4;
constexpr std::int64_t kExclusionPremiere = 60;
constexpr std::int64_t kExclusionMax = 600;
constexpr std::int64_t kRelevementRecent = 11;   // a trial this soon after a raise
constexpr std::int64_t kOubliRelevement = 30;
constexpr std::int32_t kSecondesCalmeTension = 5;

// The next rung strictly below h; 0 when none (h at 360 or below).
std::int32_t echelonSous(std::int32_t h) {
  // The rungs are sorted from high to low, so the first one under h is the nearest: 900 gives 720.
  for (std::int32_t e : kEchelons) {
    if (h > e) return e;
  }
  return 0;
}

// The next rung strictly above h; 0 when none (h at 1440 or above).
std::int32_t echelonSur(std::int32_t h) {
  for (auto it = kEchelons.rbegin(); it != kEchelons.rend(); ++it) {
    if (h < *it) return *it;
  }
  return 0;
}

}  // namespace

void Palier::appuyer(Issue& r, std::int32_t secondes, const Sommes& s) {
  r.secondes = secondes;
  r.images = s.images;
  r.encodageUs = s.encodageUs;
  r.ecouleUs = s.ecouleUs;
  r.enRetard = s.enRetard;
}

int indiceEchelon(std::int32_t lignes) {
  for (std::size_t i = 0; i < kEchelons.size(); ++i) {
    if (kEchelons[i] == lignes) return static_cast<int>(i);
  }
  // One past the last rung is still a valid slot of echelons_, which has six entries, so callers
  // index with the result directly.
  return static_cast<int>(kEchelons.size());
}

bool secondeCourte(const Mesure& m) {
  if (m.ecouleUs <= 0) return false;
  // Both sides are scaled to stay in integers. At 60 fps over 1,000,000 µs with 10 empty slots, 50
  // frames were due: 44 encoded gives 4.4e9 < 4.5e9, which is short, while 45 gives equality,
  // which is not.
  const I128 attendues =
      (I128{m.cadence} * m.ecouleUs - I128{m.creneauxVides} * 1000000) * 90;
  if (!(I128{m.images} * 100000000 < attendues)) return false;
  // Late frames count from a tenth of those encoded, so 5 of 44 is enough. With no frame at all
  // this half holds as 0 >= 0.
  return I128{m.encodageUs} * 10 >= I128{m.ecouleUs} * 9 ||
         std::int64_t{m.enRetard} * 10 >= std::int64_t{m.images};
}

void Palier::Sommes::ajouter(const Mesure& m) {
  images += m.images;
  encodageUs += m.encodageUs;
  ecouleUs += m.ecouleUs;
  enRetard += m.enRetard;
}

Palier::Palier(std::int32_t borne, std::int32_t plancher)
    : borne_(borne), plusBasse_(borne), plancher_(plancher) {}

std::int32_t Palier::multiplicateur(std::int32_t lignes) const {
  return echelons_[static_cast<std::size_t>(indiceEchelon(lignes))].multiplicateur;
}
std::int64_t Palier::exclusion(std::int32_t lignes) const {
  return echelons_[static_cast<std::size_t>(indiceEchelon(lignes))].exclusion;
}
std::int64_t Palier::excluJusqua(std::int32_t lignes) const {
  return echelons_[static_cast<std::size_t>(indiceEchelon(lignes))].excluJusqua;
}
std::int64_t Palier::ratioMesure(std::int32_t lignes) const {
  return echelons_[static_cast<std::size_t>(indiceEchelon(lignes))].ratio;
}

Issue Palier::observer(const Mesure& m, std::int32_t borneAutres) {
  Issue r;
  r.borneAvant = borne_;
  r.borneApres = borne_;
  r.hauteur = m.hauteur;
  r.cadence = m.cadence;

  // Returning before t_ advances freezes exclusions, trials and tension along with the clock.
  if (m.cadence < 30) return r;
  // A struggling second is not a second of the tier's clock either.
  if (m.pcEnDifficulte) {
    // The struggle detector speaks for this second: none of it is evidence
    // about a definition.
    tendues_ = 0;
    sommesTendues_ = {};
    calmesRemplis_ = 0;
    // The trial ends without a verdict: borne_ stays on the lowered rung and no exclusion or ratio
    // is recorded.
    essai_ = {};
    return r;
  }

  t_ += 1;
  if (tension_) dureeTension_ += 1;

  // A raise that is 30 seconds old counts as settled, and the calm run required for this bound
  // returns to 15 seconds. Zero means no raise is being watched; t_ is at least 1 by the time one
  // can happen.
  if (dernierRelevement_ > 0 && t_ - dernierRelevement_ >= kOubliRelevement) {
    echelons_[static_cast<std::size_t>(indiceEchelon(borne_))].multiplicateur = 1;
    dernierRelevement_ = 0;
  }

  // Seconds measured at another height or rate cannot be added together. Old entries stay in
  // calmes_, but the zeroed count keeps them from being read.
  if (m.hauteur != hauteurMesuree_ || m.cadence != cadenceMesuree_) {
    tendues_ = 0;
    sommesTendues_ = {};
    calmesRemplis_ = 0;
    hauteurMesuree_ = m.hauteur;
    cadenceMesuree_ = m.cadence;
  }
  // A trial judges only frames encoded at its own height, so a counted second at any other height
  // drops it without a verdict.
  if (essai_.actif && m.hauteur != essai_.hauteur) essai_ = {};

  const bool courte = secondeCourte(m);
  if (courte) {
    tendues_ += 1;
    sommesTendues_.ajouter(m);
    calmesRemplis_ = 0;
  } else {
    tendues_ = 0;
    sommesTendues_ = {};
    // A second that is not short but has fewer than 10 frames neither extends nor breaks the calm
    // run.
    if (m.images >= kImagesCalmes) {
      // The ring's 60 entries match the longest run relever can ask for, 15 times the maximum
      // multiplier of 4.
      calmes_[static_cast<std::size_t>(calmesEcrits_ % static_cast<std::int64_t>(calmes_.size()))] = m;
      calmesEcrits_ += 1;
      calmesRemplis_ = std::min<std::int32_t>(calmesRemplis_ + 1, static_cast<std::int32_t>(calmes_.size()));
    }
  }
  if (essai_.actif && (courte || m.images >= kImagesCalmes)) {
    essai_.secondes += 1;
    if (courte) essai_.courtes += 1;
    essai_.pendant.ajouter(m);
  }

  if (essai_.actif && essai_.secondes >= kSecondesEssai) {
    const Sommes& av = essai_.avant;
    const Sommes& pe = essai_.pendant;
    // Relief means no short second, or a cost per frame of at most 75 % of the earlier one. From
    // 20 ms before, 15 ms during the trial still passes.
    const bool soulage = essai_.courtes == 0 ||
                         I128{pe.encodageUs} * av.images * 100 <= I128{av.encodageUs} * pe.images * 75;
    Echelon& ech = echelons_[static_cast<std::size_t>(indiceEchelon(essai_.hauteur))];
    if (soulage) {
      const I128 den = I128{av.images} * pe.encodageUs;
      // Cost before over cost during, per mille: 20 ms against 15 ms gives 1333. relever uses it
      // later to predict the way back up to ratioDepuis.
      ech.ratio = den > 0 ? static_cast<std::int64_t>(I128{av.encodageUs} * pe.images * 1000 / den) : 0;
      ech.ratioDepuis = essai_.hauteurAvant;
      ech.exclusion = 0;
      // The tense run is kept, so a trial that passed on cost while its last three seconds were
      // short can lower the bound again in this same call.
      essai_ = {};
    } else {
      // Repeated failures on a rung exclude it for 60, 120, 240, 480, then 600 seconds; a
      // successful trial resets the series.
      ech.exclusion = ech.exclusion == 0 ? kExclusionPremiere
                                         : std::min(ech.exclusion * 2, kExclusionMax);
      ech.excluJusqua = t_ + ech.exclusion;
      soixante_ = false;
      borne_ = essai_.borneAvant;
      r.evenement = kEssaiRate;
      r.borneApres = borne_;
      appuyer(r, essai_.secondes, pe);
      r.parImageEssaiUs = pe.images > 0 ? pe.encodageUs / pe.images : 0;
      r.parImageAvantUs = av.images > 0 ? av.encodageUs / av.images : 0;
      r.hauteurAvant = essai_.hauteurAvant;
      r.echelonExclu = essai_.hauteur;
      r.exclusionRestante = ech.exclusion;
      tendues_ = 0;
      sommesTendues_ = {};
      calmesRemplis_ = 0;
      essai_ = {};
    }
  }
  // A trial still running decides nothing more: it left tension when it
  // started, so there is no tension bookkeeping to keep either.
  if (essai_.actif) return r;

  if (tendues_ >= kSecondesTendues) {
    // Above 30 fps with room for more lines, the frame rate gives way first.
    const bool abaisserLignes = m.cadence <= 30 || borneAutres <= m.hauteur;
    if (abaisserLignes) {
      const std::int32_t cible = echelonSous(m.hauteur);
      const Echelon* ech =
          cible > 0 ? &echelons_[static_cast<std::size_t>(indiceEchelon(cible))] : nullptr;
      // The order matters: ech is null when cible is 0, and the first test keeps it from being
      // dereferenced.
      if (cible > 0 && cible >= plancher_ && t_ >= ech->excluJusqua) {
        // Tension within 11 seconds of a raise suggests the raise came too early, so the next
        // return to this bound needs twice the calm: 15, 30, then 60 seconds.
        if (dernierRelevement_ > 0 && t_ - dernierRelevement_ < kRelevementRecent) {
          Echelon& courant = echelons_[static_cast<std::size_t>(indiceEchelon(borne_))];
          courant.multiplicateur = std::min(courant.multiplicateur * 2, kMultiplicateurMax);
        }
        essai_ = {};
        essai_.actif = true;
        essai_.hauteur = cible;
        essai_.borneAvant = borne_;
        essai_.hauteurAvant = m.hauteur;
        essai_.tenduesAvant = tendues_;
        // The tense stretch becomes the baseline for the verdict, so it must be copied before the
        // sums are cleared below.
        essai_.avant = sommesTendues_;
        soixante_ = m.cadence > 30;
        borne_ = cible;
        plusBasse_ = std::min(plusBasse_, cible);
        r.evenement = kAbaissee;
        r.borneApres = borne_;
        appuyer(r, tendues_, sommesTendues_);
        tendues_ = 0;
        sommesTendues_ = {};
        // Leaving tension for a trial is no "keeps up again": the trial's
        // verdict says whether it does.
        effacerTension();
        return r;
      }
      // Reached only when no rung could be tried: none exists, the floor forbids it, or its
      // exclusion still runs. Only the last case fills echelonExclu.
      if (m.cadence <= 30 && !tension_) {
        tension_ = true;
        dureeTension_ = 0;
        calmeTension_ = 0;
        r.evenementTension = kTensionDebut;
        appuyer(r, tendues_, sommesTendues_);
        if (cible > 0 && cible >= plancher_ && t_ < ech->excluJusqua) {
          r.echelonExclu = cible;
          r.exclusionRestante = ech->excluJusqua - t_;
        }
      }
    }
  }

  if (tension_) {
    // One or two short seconds still count toward the five that end tension; only a run of three
    // restarts the count.
    if (tendues_ < kSecondesTendues) {
      calmeTension_ += 1;
      if (calmeTension_ >= kSecondesCalmeTension) {
        // The duration stays readable for the reports until the next entry.
        r.evenementTension = kTensionFin;
        r.secondesTension = dureeTension_;
        effacerTension();
      }
    } else {
      calmeTension_ = 0;
    }
  }

  if (m.hauteur == borne_) return relever(m, borneAutres, r);
  return r;
}

void Palier::effacerTension() {
  tension_ = false;
  calmeTension_ = 0;
}

Issue Palier::relever(const Mesure& m, std::int32_t borneAutres, Issue r) {
  const std::int32_t h0 = m.hauteur;
  const std::int32_t echelon = echelonSur(h0);
  std::int32_t nouvelle = kSansBorne;
  std::int32_t h = borneAutres;
  // With another rung below the other limits, the raise goes there; otherwise the bound is lifted
  // entirely and the other limits set the height. From 720, borneAutres 1440 gives bound 1080,
  // while borneAutres 1080 gives no bound with 1080 as the predicted height.
  if (echelon > 0 && borneAutres > echelon) {
    nouvelle = echelon;
    h = echelon;
  }
  if (h <= 0 || h0 <= 0) return r;
  const std::int32_t besoin =
      kCalmesParMultiplicateur *
      echelons_[static_cast<std::size_t>(indiceEchelon(nouvelle))].multiplicateur;
  if (calmesRemplis_ < besoin) return r;

  Sommes s;
  for (std::int32_t i = 0; i < besoin; ++i) {
    const std::int64_t n = static_cast<std::int64_t>(calmes_.size());
    // Walks back from the newest entry; the check on calmesRemplis_ ensures that all of them
    // belong to the current height and rate.
    s.ajouter(calmes_[static_cast<std::size_t>(((calmesEcrits_ - 1 - i) % n + n) % n)]);
  }

  const std::int64_t g = std::gcd(h, h0);
  // Cost is assumed to grow with the square of the height: 720 to 1080 reduces to 2 and 3, hence
  // 9/4.
  std::int64_t num = (h / g) * (h / g);
  std::int64_t den = (h0 / g) * (h0 / g);
  const Echelon& mesure = echelons_[static_cast<std::size_t>(indiceEchelon(h0))];
  std::int64_t ratio = 0;
  // A measured ratio replaces the estimate only if it covers this same step and is lower: 1333 per
  // mille beats 9/4. Below 1000 it becomes 1/1, so more lines are never predicted to cost less.
  if (mesure.ratio > 0 && mesure.ratioDepuis == h &&
      I128{mesure.ratio} * den < I128{1000} * num) {
    ratio = mesure.ratio;
    if (ratio < 1000) {
      num = 1;
      den = 1;
    } else {
      num = ratio;
      den = 1000;
    }
  }
  const std::int32_t f = m.cadence;
  // The predicted encode time must fit in 75 % of each second. At 30 fps and 9/4, 11 ms per frame
  // predicts 742.5 ms and passes; 12 ms predicts 810 and does not.
  if (s.images > 0 && f > 0 &&
      I128{f} * num * s.encodageUs * 100 <= I128{den} * s.images * 75000000) {
    soixante_ = false;
    borne_ = nouvelle;
    dernierRelevement_ = t_;
    r.evenement = kRelevee;
    r.borneApres = borne_;
    appuyer(r, besoin, s);
    r.numerateur = num;
    r.denominateur = den;
    r.ratioMesure = ratio;
    r.hauteurPrevue = h;
  }
  return r;
}

}  // namespace palier_pc

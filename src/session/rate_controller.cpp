/*
 * Chooses the bitrate, frame rate and height of the video from what the phone, the encoder and the
 * capture report. The noter methods add up figures between turns; unTour takes these sums, clears
 * them and runs them through the struggle detector, the encoder tier and the ladder before it sets
 * debit_, cadence_ and hauteur_. The order matters: the tier must move before the ladder is given
 * its bound, and both before height and frame rate are computed. hauteurPourChaine and demarrage
 * lock mutex_ themselves, so a thread that already holds it must not call them.
 */
#include "session/rate_controller.h"

#include "session/boucle_video.h"

#include <algorithm>

namespace {

using I128 = __int128;

constexpr std::int32_t kDebitRemontee = 3204;   // below: +800 kbit/s, above: +25 %
constexpr std::int32_t kPasRemontee = 800;
constexpr std::int32_t kCapMin = 1200;
constexpr std::int64_t kRafraichissement60 = 58999;  // mHz a display must exceed for 60 fps
constexpr std::int32_t kPlafondSomme = 1 << 24;       // per-second report sums

}  // namespace

namespace regulation {

// Width at h lines in the display's proportions: 2560x1440 at 720 lines gives 1280. The floor of 1
// avoids a division by zero before the display is known.
std::int64_t Situation::largeurA(std::int32_t h) const {
  return static_cast<std::int64_t>(I128{largeur} * h / std::max<std::int32_t>(hauteur, 1));
}

bool Situation::tient(std::int32_t h, std::int32_t f) const {
  return I128{h} * largeurA(h) * f <= I128{pixelsParSeconde};
}

// Binary search for the tallest image that fits the pixel budget at 30 fps; it relies on the pixel
// count never falling as h grows. Returns 0 when not even one line fits.
std::int32_t Situation::h30() const {
  std::int32_t bas = 0;
  std::int32_t haut = kSansLimite;
  while (bas < haut) {
    // Rounded up so that bas = milieu always advances; rounded down, two neighbouring bounds would
    // loop forever.
    const std::int32_t milieu = (bas + haut + 1) / 2;
    if (tient(milieu, 30)) {
      bas = milieu;
    } else {
      haut = milieu - 1;
    }
  }
  return bas;
}

// Made even and at least 2: 1081 becomes 1080, and 0 becomes 2.
std::int32_t Situation::m30() const { return std::max<std::int32_t>(h30() & ~1, 2); }

// Bitrate in kbit/s in proportion to the pixels: 1920x1080 gives 2,073,600 * 1450 / 1,000,000 =
// 3006.
std::int32_t Situation::nominal(std::int32_t h) const {
  const I128 n = I128{h} * largeurA(h) * 1450 / 1000000;
  return static_cast<std::int32_t>(std::min<I128>(n, INT32_MAX));
}

// Proportional up to 30 fps, then half as steep, and both formulas meet at the nominal rate. A
// nominal of 3006 gives 1503 at 15 fps and 4509 at 60.
std::int32_t debitA(std::int32_t f, std::int32_t nominal) {
  const std::int64_t n = nominal;
  const std::int64_t d = f <= 30 ? f * n / 30 : n * (f + 30) / 60;
  return static_cast<std::int32_t>(std::min<std::int64_t>(d, INT32_MAX));
}

}  // namespace regulation

using regulation::kDebitMax;
using regulation::kDebitMin;
using regulation::kSansLimite;

RateController::RateController() = default;

regulation::Situation RateController::situation() const {
  return {largeur_, hauteurAffichage_, pixelsTelephone_};
}

std::int32_t RateController::lignesAutorisees() const {
  return std::min({hauteurAffichage_, plafondChaine_, lignesTelephone_, plafondTropGrand_});
}

// Hardware and software encoding keep separate tiers, so what one learned about its bound does not
// limit the other.
const palier_pc::Palier& RateController::palierEnVigueur() const {
  return chaineLogicielle_ ? palierLogiciel_ : palierMateriel_;
}

std::int32_t RateController::plafondDeMarche() const {
  return marches::kTable[static_cast<std::size_t>(echelle_.marche())][0];
}

std::int32_t RateController::hauteurVoulue() const {
  const std::int32_t h =
      std::min({lignesAutorisees(), palierEnVigueur().borne(), situation().m30()});
  // A zero in the ladder's table means the step sets no line cap.
  const std::int32_t c0 = plafondDeMarche();
  return c0 > 0 ? std::min(h, c0) : h;
}

std::int32_t RateController::hauteurPourChaine(bool chaineLogicielle) {
  std::lock_guard<std::mutex> g(mutex_);
  const palier_pc::Palier& p = chaineLogicielle ? palierLogiciel_ : palierMateriel_;
  // The chain's own line cap is left to the opening, which applies each
  // chain's own.
  const std::int32_t h = std::min({situation().m30(), p.borne(), plafondTropGrand_,
                                   hauteurAffichage_, lignesTelephone_, kSansLimite});
  const std::int32_t c0 = plafondDeMarche();
  return c0 > 0 ? std::min(h, c0) : h;
}

// Gives 60 or 30 from the display, phone, chain and tier alone. The ladder's own cap is left out,
// so callers must apply it or check the ladder themselves.
std::int32_t RateController::cadencePour(const palier_pc::Palier& palier) const {
  const regulation::Situation s = situation();
  const std::int32_t lb = lignesAutorisees();
  const std::int32_t m30 = s.m30();
  const std::int32_t lq = std::min({m30, palier.borne(), lb});
  // A refresh rate of 0 means unknown and does not forbid 60 fps. The pixel budget must hold at 60
  // for the same lines: 1920x1080 needs 124,416,000 pixels per second.
  const bool possible = s.tient(lq, 60) &&
                        (rafraichissementMHz_ == 0 || rafraichissementMHz_ > kRafraichissement60) &&
                        !chaineRefusee_;
  if (!possible) return 30;
  // When the tier is what limits the lines, it must have set its bound while
  // running above 30 fps.
  if (lq < std::min(m30, lb) && !palier.soixante()) return 30;
  return 60;
}

bool RateController::demarrage() {
  std::lock_guard<std::mutex> g(mutex_);
  return cadencePour(palierEnVigueur()) == 60 && !echelle_.aChangeDeMarche() &&
         !echelle_.promotionBloquee();
}

void RateController::noterRapport(const regulation::RapportDebit& r) {
  // A phone may send reports as fast as it likes: the sums saturate instead
  // of overflowing, far above anything a real second holds, and low enough
  // that 100 % x images still fits the ladder's 32-bit entries.
  const auto ajouter = [](std::int32_t& somme, std::int32_t v) {
    somme = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{somme} + std::max(v, 0), kPlafondSomme));
  };
  ajouter(rapports_, 1);
  ajouter(imagesRapportees_, r.images);
  ajouter(perdues_, r.perduesApresReparation);
  ajouter(imagesTelephone_, r.imagesTelephone);
  ajouter(retardsTelephone_, r.retardsTelephone);
  // Loss is weighted by images so that unTour can divide by their sum: 10 % over 30 images and 0 %
  // over 10 give 300 / 40 = 7 %.
  perteLienPonderee_ = std::min<std::int64_t>(
      perteLienPonderee_ + std::int64_t{std::clamp(r.perteLienPct, 0, 100)} * std::max(r.images, 0),
      std::int64_t{kPlafondSomme} * 100);
  // Keeps the smallest round trip of the turn; -1 stands for none, and reports of 0 or less are
  // ignored.
  if (r.allerRetourMs > 0 && (allerRetourMin_ == -1 || r.allerRetourMs < allerRetourMin_)) {
    allerRetourMin_ = r.allerRetourMs;
  }
  rapportArrive_ = true;
}

std::int32_t RateController::annoncerTelephone(std::int32_t lignes, std::int64_t pixelsParSeconde) {
  lignesTelephone_ = lignes;
  pixelsTelephone_ = pixelsParSeconde;
  // The height changes at once, so the next unTour starts from it and does not report this change
  // in hauteurChangee. The caller has to use the returned value.
  hauteur_ = hauteurVoulue();
  return hauteur_;
}

void RateController::definirAffichage(std::int32_t largeur, std::int32_t hauteur) {
  largeur_ = largeur;
  hauteurAffichage_ = hauteur;
}

void RateController::definirRetenueChaine(std::int32_t plafondLignes, bool refusee) {
  plafondChaine_ = plafondLignes;
  chaineRefusee_ = refusee;
}

void RateController::noterSoumission(std::int64_t dureeUs, bool acceptee, bool avecImage) {
  // A refusal that carried no image says nothing about encode time, so it stays out of the turn's
  // sums.
  if (!acceptee && !avecImage) {
    cumuls_.refuseesSansImage += 1;
    return;
  }
  const std::uint64_t d = static_cast<std::uint64_t>(std::max<std::int64_t>(dureeUs, 0));
  cumuls_.soumissions += 1;
  cumuls_.encodageUs += d;
  // One case per millisecond: 16400 µs goes to case 16, and a second or more to case 1000.
  cumuls_.durees[static_cast<std::size_t>(std::min<std::uint64_t>(d / 1000, 1000))] += 1;
  images_ += 1;
  encodageUs_ += d;
  // Late: more than 90 % of the frame period, or an image the encoder refused.
  const bool tard = boucle_video::soumissionTardive(static_cast<std::int64_t>(d), cadence_) || !acceptee;
  if (tard) {
    cumuls_.enRetard += 1;
    enRetard_ += 1;
  }
}

void RateController::noterCreneauVide(std::int64_t debutAcquisitionUs, std::int64_t delaiUs) {
  cumuls_.creneauxVides += 1;
  vides_ += 1;
  // Unlike vides_, this count is not cleared by unTour: it runs until the next image, which judges
  // the empty slots before it.
  videsDepuisImage_ += 1;
  finDernierVideUs_ = debutAcquisitionUs + delaiUs;
}

void RateController::noterImage(std::int64_t presentationUs, std::int64_t miseAJour,
                                std::int64_t periodeUs, std::int64_t maintenantUs) {
  // Without a presentation time nothing can be judged, so the empty slots stay pending for a later
  // image.
  if (presentationUs <= 0) return;
  const bool avaitPrecedente = presentationPrecedente_;
  if (avaitPrecedente && periodeUs > 0 && presentationUs > presentationPrecedenteUs_ &&
      presentationUs - presentationPrecedenteUs_ < periodeUs - 2000) {
    // Presentations closer than the refresh period: the update count no
    // longer tells refreshes apart, so empty slots cannot be judged by it.
    presentationsRapides_ = true;
  }
  if (!avaitPrecedente || presentationUs > presentationPrecedenteUs_) {
    presentationPrecedenteUs_ = presentationUs;
  }
  presentationPrecedente_ = true;

  const std::int64_t vides = videsDepuisImage_;
  if (vides <= 0) return;
  cumuls_.imagesApresVides += 1;
  videsDepuisImage_ = 0;
  if (avaitPrecedente && periodeUs > 0 && !presentationsRapides_) {
    // k is the number of updates that the wait since the last empty slot can explain. With a
    // period of 16667 µs, 40000 µs after that slot gives k = 4; 7 updates then leave 3 too many,
    // and with 2 empty slots both count as belied.
    const std::int64_t k =
        maintenantUs > finDernierVideUs_ ? 2 + (maintenantUs - finDernierVideUs_) / periodeUs : 2;
    const std::int64_t x = std::max<std::int64_t>(0, miseAJour - k);
    const std::int64_t dementis = std::min(x, vides);
    cumuls_.misesAJourEnTrop += static_cast<std::uint64_t>(x);
    cumuls_.dementis += static_cast<std::uint64_t>(dementis);
    dementis_ += static_cast<std::int32_t>(dementis);
    cumuls_.enTrop[static_cast<std::size_t>(std::min<std::int64_t>(x, 1000))] += 1;
  } else {
    cumuls_.videsNonJuges += 1;
  }
}

// Times and empty slots of the old capture must not be compared with images of the new one. This
// is also where presentationsRapides_ is cleared, letting empty slots be judged again.
void RateController::captureReconstruite() {
  presentationPrecedente_ = false;
  presentationsRapides_ = false;
  videsDepuisImage_ = 0;
}

ResultatTour RateController::sansTour() const {
  ResultatTour r;
  r.debit = debit_;
  r.cadence = cadence_;
  r.hauteur = hauteur_;
  r.reel = false;
  return r;
}

ResultatTour RateController::unTour(std::int64_t nonConfirmeMs, std::int32_t exemplaires,
                                    std::int64_t maintenantUs) {
  const std::int32_t f0 = cadence_;
  const std::int32_t k0 = debit_;
  const std::int32_t s0 = hauteur_;
  ResultatTour res;

  // 1. The second's sums.
  marches::Seconde sec;
  sec.rapports = rapports_;
  sec.images = imagesRapportees_;
  sec.perdues = perdues_;
  sec.perteLien = imagesRapportees_ > 0
                      ? static_cast<std::int32_t>(perteLienPonderee_ / imagesRapportees_)
                      : 0;
  sec.allerRetourMin = allerRetourMin_;
  sec.nonConfirmeMs = nonConfirmeMs;
  sec.deuxExemplaires = exemplaires > 1;
  sec.imagesTelephone = imagesTelephone_;
  sec.retardsTelephone = retardsTelephone_;
  const bool rapportArrive = rapportArrive_;
  // Sums are copied, then cleared, so that what arrives after this belongs to the next turn.
  rapports_ = imagesRapportees_ = perdues_ = imagesTelephone_ = retardsTelephone_ = 0;
  perteLienPonderee_ = 0;
  allerRetourMin_ = -1;
  rapportArrive_ = false;

  palier_pc::Mesure m;
  m.images = images_;
  m.encodageUs = static_cast<std::int64_t>(std::min<std::uint64_t>(encodageUs_, INT64_MAX));
  // The first turn has no earlier one to measure from and reports 0 elapsed time.
  m.ecouleUs = tourPrecedentUs_ >= 0 ? maintenantUs - tourPrecedentUs_ : 0;
  m.cadence = f0;
  m.enRetard = enRetard_;
  m.creneauxVides = vides_;
  m.creneauxDementis = dementis_;
  images_ = enRetard_ = vides_ = dementis_ = 0;
  encodageUs_ = 0;
  tourPrecedentUs_ = maintenantUs;

  // 2. PC struggle detector: belied slots that add up to a second's worth of
  // frames over three seconds.
  if (f0 >= 30) {
    anneauDementis_[static_cast<std::size_t>(indiceAnneaux_)] = m.creneauxDementis;
    anneauCadences_[static_cast<std::size_t>(indiceAnneaux_)] = f0;
    indiceAnneaux_ = (indiceAnneaux_ + 1) % 3;
    if (!difficulte_) {
      std::int64_t somme = 0;
      for (std::int32_t v : anneauDementis_) somme += v;
      // At 60 fps, belied slots of 25, 20 and 15 over three turns reach 60 and start a struggle.
      if (somme >= f0) {
        difficulte_ = true;
        secondesDifficulte_ = 1;
        calmesDifficulte_ = 0;
        res.evenementDifficulte = 1;
      }
    } else {
      // At 60 fps up to 6 belied slots make a calm turn and 7 restart the count. The struggle ends
      // on the 15th calm turn in a row, which is not added to its length.
      if (std::int64_t{f0} < std::int64_t{10} * m.creneauxDementis) {
        calmesDifficulte_ = 0;
      } else {
        calmesDifficulte_ += 1;
      }
      if (calmesDifficulte_ > 14) {
        res.evenementDifficulte = 2;
        res.secondesDifficulte = secondesDifficulte_;
        difficulte_ = false;
        secondesDifficulte_ = 0;
        calmesDifficulte_ = 0;
      } else {
        secondesDifficulte_ += 1;
      }
    }
  }
  if (res.evenementDifficulte == 1) res.secondesDifficulte = secondesDifficulte_;
  for (int i = 0; i < 3; ++i) {
    // indiceAnneaux_ now points at the oldest entry, so the three turns come out oldest first.
    const std::size_t j = static_cast<std::size_t>((indiceAnneaux_ + i) % 3);
    res.dementis[static_cast<std::size_t>(i)] = anneauDementis_[j];
    res.vises[static_cast<std::size_t>(i)] = anneauCadences_[j];
  }
  m.hauteur = s0;
  m.pcEnDifficulte = difficulte_;

  // 3. The tier in force.
  const regulation::Situation sit = situation();
  const std::int32_t lb = lignesAutorisees();
  const std::int32_t m30 = sit.m30();
  palier_pc::Palier& palier = chaineLogicielle_ ? palierLogiciel_ : palierMateriel_;
  // The tier gets the line limit without its own bound, which shows it how far it could rise.
  res.palier = palier.observer(m, std::min(lb, m30));
  res.mesure = m;

  // 4. The ladder, under the bounds left by the display, phone and tier.
  sec.pc = m;
  sec.palierChange = res.palier.evenement != palier_pc::kAucun;
  // Read after palier.observer, so that a bound moved in this turn already holds for the ladder.
  const marches::Bornes bornes{std::min({m30, palier.borne(), lb}), cadencePour(palier)};
  res.decision = echelle_.observer(sec, bornes);
  res.statistiques = echelle_.statistiques();

  // 5.
  const std::int32_t s = hauteurVoulue();
  const std::int32_t nominal = sit.nominal(s);
  std::int32_t debit = debit_;

  // 6. A better step brings at least the nominal rate of its height.
  if (res.decision.apres < res.decision.avant) {
    debit = std::min(std::max(nominal, debit), kDebitMax);
  }

  if (rapportArrive) {
    // 7. The phone's view of the second.
    toursSilencieux_ = 0;
    const marches::Statistiques& st = res.statistiques;
    // Needs at least 3 seconds, 20 images and 2 % loss: 1 lost in 50 gives 20 per thousand and
    // counts, 1 in 51 gives 19 and does not.
    const bool pertesMauvaises = st.secondes > 2 && st.images > 19 &&
                                 std::int64_t{st.perdues} * 1000 / st.images > 19;
    const std::int32_t e = st.exces;
    bool coupe = false;
    if (e >= 0) {
      // Only a known excess replaces the previous one: a turn without a round
      // trip leaves the last known excess standing.
      const std::int32_t precedent = excesPrecedent_;
      excesPrecedent_ = e;
      // The deep cut needs two known excesses in a row of 150 or more; a first one only takes the
      // 15 % cut. From 10000 the rate goes to 8500, then 5100.
      if (precedent >= 0 && std::min(precedent, e) >= 150) {
        debit = std::int64_t{debit} * 60 <= 40099 ? kDebitMin : debit * 60 / 100;
        coupe = true;
      } else if (e >= 60) {
        debit = std::int64_t{debit} * 85 <= 40099 ? kDebitMin : debit * 85 / 100;
        coupe = true;
      }
      if (coupe) toursVersHausse_ = 0;
    }
    if (!coupe) {
      if (pertesMauvaises) {
        // Loss takes off 10 % but does not push the rate below nominal. With a nominal of 3006,
        // 5000 becomes 4500, 3200 becomes 3006 and 2500 stays.
        const std::int32_t reduit = debit * 90 / 100;
        if (nominal < reduit) {
          debit = reduit;
        } else if (nominal < debit) {
          debit = nominal;
        }
        toursVersHausse_ = 0;
      } else if (sec.images >= 1 && st.perteLienMoyenne < (sec.deuxExemplaires ? 25 : 10)) {
        // A turn that neither cuts nor qualifies leaves the count alone: the
        // two qualifying turns need not be consecutive.
        toursVersHausse_ += 1;
        if (toursVersHausse_ >= 2) {
          toursVersHausse_ = 0;
          debit = debit < kDebitRemontee ? debit + kPasRemontee
                                                     : debit + debit / 4;
          debit = std::min(debit, kDebitMax);
        }
      }
    }
    // At most twice the rate suited to the old frame rate: a nominal of 3006 at 60 fps allows
    // 9018. kCapMin leaves small images some room.
    const std::int32_t cap =
        nominal > 0 ? static_cast<std::int32_t>(std::clamp<std::int64_t>(
                          2 * std::int64_t{regulation::debitA(f0, nominal)}, kCapMin, kDebitMax))
                    : kDebitMax;
    debit = std::min(debit, cap);
  } else {
    // 8. Silence: halve after three quiet turns.
    toursSilencieux_ += 1;
    // The count restarts after a halving, so lasting silence halves again every three turns: 8000,
    // 4000, 2000.
    if (toursSilencieux_ >= 3) {
      toursSilencieux_ = 0;
      debit = debit <= 801 ? kDebitMin : debit >> 1;
    }
  }

  // 9. Frame rate.
  std::int32_t f = cadencePour(palier);
  const std::int32_t c1 = marches::kTable[static_cast<std::size_t>(echelle_.marche())][1];
  if (c1 > 0 && c1 < f) f = c1;

  // 10.
  if (f < f0) {
    // Scales with the frame rate to keep the bits per image: 6000 at 60 fps becomes 3000 at 30.
    // Going up, the rate is instead raised to at least what the new frame rate calls for.
    debit = std::max(static_cast<std::int32_t>(std::int64_t{debit} * f / f0), kDebitMin);
  } else if (f > f0) {
    debit = std::min(std::max(debit, regulation::debitA(f, nominal)), kDebitMax);
  }

  // 11.
  debit_ = debit;
  cadence_ = f;
  hauteur_ = s;
  res.debit = debit;
  res.cadence = f;
  res.hauteur = s;
  res.change = debit != k0 || f != f0 || s != s0;
  res.hauteurChangee = s != s0;
  res.reel = true;
  return res;
}

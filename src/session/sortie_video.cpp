/*
 * Handles each encoded picture on its way out: classifies it, checks it against the encoder's
 * per-image cap, hands it to the deposit, then updates the repair and key-frame records from the
 * number that comes back. Cap checking runs in two halves: mesurer changes state and queues
 * verdicts while pictures come out, and suivre later drains them through lignesPlafond, which may
 * put the state back to measuring. The held-back decision is split so that bornes only gathers the
 * controller's values and imageRetenue decides on that plain copy. The Sortie callback owns none
 * of the objects it refers to, so they must outlive it.
 */
#include "session/sortie_video.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>

#include "session/marches.h"
#include "session/palier_pc.h"
#include "session/rate_controller.h"

namespace sortie_video {

// Parameter sets and other non-picture units are stepped over until a slice settles the answer. In
// H.264, 0x67 gives type 7 and is skipped, then 0x65 gives type 5, so key; 0x41 gives type 1, so
// not key. Null input is not key.
bool estImageCle(agent::FormatVideo format, const std::uint8_t* o, std::size_t n) {
  if (!o) return false;
  const bool hevc = format == agent::FormatVideo::h265;
  // i + 3 < n: a start code with at least its NAL header byte after it.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (o[i] != 0 || o[i + 1] != 0 || o[i + 2] != 1) continue;
    const std::uint8_t h = o[i + 3];
    if (hevc) {
      // HEVC types below 32, the picture slices, have this bit clear. 0x40 (type 32) is passed
      // over, while 0x26 gives (0x26 >> 1) & 0x3F = 19, which lies within 16 to 23.
      if ((h & 0x40) == 0) {
        const int type = (h >> 1) & 0x3F;
        return type >= 16 && type <= 23;
      }
    } else {
      const int type = h & 0x1F;
      if (type >= 1 && type <= 5) return type == 5;
    }
    // With the loop's own increment this moves three bytes, onto the NAL header just examined.
    i += 2;
  }
  return false;
}

// Everything is wiped first, including noted caps and verdicts not yet drained, so nothing
// measured under the previous configuration counts against the new one. Without an active cap the
// state stays aucun and mesurer ignores every picture.
void SuiviPlafond::ouvrir(const plafond_image::Plafond& p) {
  *this = SuiviPlafond{};
  if (!p.actif) return;
  etat = EtatPlafond::mesure;
  unite = p.unite;
  exclureLuEnOctets = p.uniteSure;
  dejaConstate = p.dejaConstate;
}

// Ring of the last four caps. An output can come out after later submissions, so mesurer compares
// it with the largest of these rather than with the newest.
void SuiviPlafond::noterPlafond(std::uint64_t octets) {
  plafonds[static_cast<std::size_t>(indice)] = octets;
  indice = (indice + 1) % static_cast<std::int32_t>(plafonds.size());
}

// The counters are copied as they stand now, because measuring goes on before the verdict is
// logged. Three slots cover the longest run between two drains: tenu, then luEnOctets, then
// nonTenu.
void SuiviPlafond::verdict(plafond_image::Verdict g, std::uint64_t n, bool cle,
                           std::uint64_t limite, std::uint64_t limiteHaute) {
  if (nombre >= static_cast<std::int32_t>(verdicts.size())) return;
  verdicts[static_cast<std::size_t>(nombre++)] =
      VerdictPlafond{g, unite, n, cle, limite, limiteHaute, images, cles, plusGrosse, dejaConstate};
}

// The limits are 125% and ten times the largest recent cap: for 10000 bytes, 12500 and 100000. Up
// to 12500 the cap is held; from there to 100000 the encoder is taken to have read a bit value as
// bytes; beyond that it is not held. The states aucun and nonTenu are final until ouvrir.
void SuiviPlafond::mesurer(std::uint64_t n, bool cle) {
  if (etat != EtatPlafond::mesure && etat != EtatPlafond::tenu && etat != EtatPlafond::luEnOctets)
    return;
  const std::uint64_t c = *std::max_element(plafonds.begin(), plafonds.end());
  // Zero means no cap has been noted yet, so there is nothing to compare with and the picture is
  // not counted.
  if (c == 0) return;
  images += 1;
  if (cle) cles += 1;
  plusGrosse = std::max(plusGrosse, n);
  // Caps come from the encoder's configuration (far below 2^57 bytes), so
  // these products cannot overflow.
  const std::uint64_t juste = c * 125 / 100;
  const std::uint64_t dix = c * 10;
  using V = plafond_image::Verdict;
  // Once the value is known to be read as bytes, only the tenfold limit still applies.
  if (etat == EtatPlafond::luEnOctets) {
    if (n > dix) {
      verdict(V::nonTenu, n, cle, dix, 0);
      etat = EtatPlafond::nonTenu;
    }
    return;
  }
  if (n > juste) {
    // The bytes reading is ruled out when the cap is already in bytes or its unit is certain, so
    // any overshoot is then a plain failure.
    if (unite == plafond_image::Unite::octets || exclureLuEnOctets) {
      verdict(V::nonTenu, n, cle, juste, 0);
      etat = EtatPlafond::nonTenu;
    } else if (n <= dix) {
      verdict(V::luEnOctets, n, cle, juste, dix);
      etat = EtatPlafond::luEnOctets;
    } else {
      verdict(V::nonTenu, n, cle, dix, 0);
      etat = EtatPlafond::nonTenu;
    }
    return;
  }
  // At least ten pictures, one of them key, are needed before the cap counts as held. Checking
  // continues afterwards, so a later oversized picture can still overturn this.
  if (etat == EtatPlafond::mesure && images >= 10 && cles >= 1) {
    verdict(V::tenu, plusGrosse, cle, juste, 0);
    etat = EtatPlafond::tenu;
  }
}

void lignesPlafond(SuiviPlafond& s, agent::EncodeurVideo& e, images_cles::Politique& j) {
  // The queue is copied and emptied before the encoder is called, so the loop works on its own
  // list whatever happens to the state meanwhile.
  const std::int32_t nombre = s.nombre;
  const auto verdicts = s.verdicts;
  s.nombre = 0;
  for (std::int32_t i = 0; i < nombre; ++i) {
    const VerdictPlafond& v = verdicts[static_cast<std::size_t>(i)];
    const plafond_image::Decision d = e.retenirPlafond(v.genre);
    const char* unite = v.unite == plafond_image::Unite::octets ? "octets" : "bits";
    const char* genre = v.cle ? "cle" : "ordinaire";
    switch (v.genre) {
      case plafond_image::Verdict::tenu:
        if (!v.dejaConstate)
          j.journaliser(
              "plafond par image : tenu en %s sur %d image(s) dont %d cle(s) — la plus grosse "
              "%llu octets, pour %llu au plus ; l'image de reprise part au budget entier",
              unite, v.images, v.cles, static_cast<unsigned long long>(v.plusGrosse),
              static_cast<unsigned long long>(v.limite));
        break;
      case plafond_image::Verdict::luEnOctets: {
        const char* suite = "pose en octets a l'ouverture suivante (pose en cours de flux refusee)";
        // The encoder is asked first, then the state is checked: if a nonTenu verdict is already
        // queued behind this one, the state has moved on and measuring must not restart.
        if (e.reposerPlafond(plafond_image::Unite::octets) && s.etat == EtatPlafond::luEnOctets) {
          s.etat = EtatPlafond::mesure;
          s.unite = plafond_image::Unite::octets;
          s.images = 0;
          s.cles = 0;
          s.plusGrosse = 0;
          // Pictures still inside the encoder were submitted under the old reading, up to eight
          // times larger. Raising the noted caps from 10000 to 80000 keeps them from failing at
          // once; the next four calls of noterPlafond replace these values.
          for (auto& c : s.plafonds) c *= 8;
          suite = "repose en octets en cours de flux, le constat recommence";
        }
        j.journaliser(
            "plafond par image : lu en octets — image %s de %llu octets, au-dessus de %llu et "
            "sous %llu ; %s",
            genre, static_cast<unsigned long long>(v.taille),
            static_cast<unsigned long long>(v.limite),
            static_cast<unsigned long long>(v.limiteHaute), suite);
        break;
      }
      case plafond_image::Verdict::nonTenu: {
        char suffixe[64] = "";
        if (d.maintenu && d.debitConstant)
          std::snprintf(suffixe, sizeof suffixe, " ; debit constant a l'ouverture suivante");
        else if (!d.maintenu && d.retraitMs > 0)
          std::snprintf(suffixe, sizeof suffixe, " ; plafond retire %lld s",
                        static_cast<long long>((d.retraitMs + 999) / 1000));
        j.journaliser(
            "plafond par image : non tenu en %s — image %s de %llu octets au-dessus de %llu ; "
            "l'image de reprise s'allege%s",
            unite, genre, static_cast<unsigned long long>(v.taille),
            static_cast<unsigned long long>(v.limite), suffixe);
        break;
      }
    }
  }
}

// The pixel rate is capped at INT64_MAX before the cast, since a larger unsigned value would turn
// negative.
std::int32_t hauteurPourDebit(std::int32_t largeur, std::int32_t hauteur,
                              std::uint64_t debitPixels) {
  const regulation::Situation s{largeur, hauteur,
                                static_cast<std::int64_t>(std::min<std::uint64_t>(debitPixels, INT64_MAX))};
  return s.m30();
}

// Held back means that either the height or the frame rate is below what the bounds permit. Height
// is tested first and is enough alone; frame rate counts only when the network ladder has left
// step 0.
bool imageRetenue(const Bornes& b) {
  const std::int32_t h30 = hauteurPourDebit(b.largeur, b.hauteur, b.debitPixels);
  const std::int32_t g = std::min({b.hauteur, b.ligneChaine, b.lignesTelephone, b.ligneTropGrosse});
  const std::int32_t borne = std::min(g, b.lignePalier);
  const std::int32_t permis = std::min(h30, borne);
  if (b.hauteurVoulue < permis) return true;
  if (!b.reseauHorsMarche0) return false;
  const regulation::Situation s{b.largeur, b.hauteur,
                                static_cast<std::int64_t>(std::min<std::uint64_t>(b.debitPixels, INT64_MAX))};
  const bool pixels60 = s.tient(permis, 60);
  // An unknown refresh rate (0) does not rule out 60, and 59000 lets a 59.94 Hz screen (59940)
  // pass as 60.
  const bool rafraichi = b.rafraichissementMhz == 0 || b.rafraichissementMhz >= 59000;
  // The PC tier matters only when it is the tightest bound. With h30 1440, g 1080 and a tier of
  // 720, permis is 720, below 1080, so 60 then depends on palierPermet60.
  const bool palier = permis >= std::min(h30, g) || b.palierPermet60;
  const std::int32_t plafond = pixels60 && rafraichi && !b.chaineRefusee && palier ? 60 : 30;
  // A step at 30 is held back under a ceiling of 60 but not under one of 30. A rate of 0 is never
  // treated as held back.
  return b.cadenceMarche >= 1 && b.cadenceMarche < plafond;
}

Bornes bornes(const RateController& rc) {
  const regulation::Situation s = rc.situation();
  Bornes b;
  b.largeur = s.largeur;
  b.hauteur = s.hauteur;
  // Negative rates become 0 here; cast directly, they would turn into huge unsigned ones.
  b.debitPixels = static_cast<std::uint64_t>(std::max<std::int64_t>(s.pixelsParSeconde, 0));
  b.ligneChaine = rc.plafondChaine();
  b.lignesTelephone = rc.lignesTelephone();
  b.ligneTropGrosse = rc.plafondTropGrand();
  const palier_pc::Palier& palier = rc.palierEnVigueur();
  b.lignePalier = palier.borne();
  b.palierPermet60 = palier.soixante();
  b.hauteurVoulue = rc.hauteurVoulue();
  b.reseauHorsMarche0 = rc.echelle().reseauAQuitteZero();
  b.cadenceMarche = marches::kTable[static_cast<std::size_t>(rc.echelle().marche())][1];
  b.rafraichissementMhz = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(rc.rafraichissement(), 0, INT32_MAX));
  b.chaineRefusee = rc.chaineRefusee();
  return b;
}

std::int64_t Sortie::maintenantUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             horloge_.maintenant().time_since_epoch())
      .count();
}

// Verdicts are drained before the policy runs, so it sees the encoder's reaction to them. The
// policy takes milliseconds.
void Sortie::suivre(bool soumis, bool copie) {
  if (p_.encodeur()) lignesPlafond(plafond_, *p_.encodeur(), p_);
  p_.suivre(soumis, copie, maintenantUs() / 1000);
}

void Sortie::operator()(const std::uint8_t* octets, std::size_t n, const agent::InfoSortie& info) {
  // Read before the deposit, so the time spent handing the picture over is not charged to the
  // encoder's output time.
  const std::int64_t debutUs = maintenantUs();
  const std::int64_t maintenantMs = debutUs / 1000;
  agent::EncodeurVideo* e = p_.encodeur();
  const bool hevc = e && e->format() == agent::FormatVideo::h265;
  const bool cle = estImageCle(hevc ? agent::FormatVideo::h265 : agent::FormatVideo::h264,
                               octets, n);
  auto& plusGrosse = cle ? stats.plusGrosseCle : stats.plusGrosseOrdinaire;
  plusGrosse = std::max<std::uint64_t>(plusGrosse, n);
  plafond_.mesurer(n, cle);

  auto& r = p_.reparation;
  const bool reprisePartielle = r.enCours && r.genre != images_cles::GenreReprise::imageCle;
  // Only an ordinary picture coded after an invalidation, during a repair that is not a key
  // picture, carries the mark; otherwise it is 0.
  const std::uint32_t marque = !cle && info.apresInvalidation && reprisePartielle ? r.marque : 0;
  const bool retenue = depot_.retenue();
  const bool demandeeAvant = r.demandee;
  const std::uint32_t k = depot_.deposerImage(octets, n, hevc, cle, marque, retenue);

  // Done even when the deposit refused the picture, because the encoder has already given up on
  // this repair.
  if (info.repriseNonTenue && reprisePartielle) {
    r.enCours = false;
    r.nonTenues += 1;
  }
  if (info.referenceLongue && k > 0) r.referenceLongue = k;

  if (k > 0) {
    r.valide = true;
    r.derniereRemise = k;
    r.anneau[k % r.anneau.size()] = {k, info.horodatage};
    if (cle) {
      r.cle.valide = true;
      r.cle.image = k;
      r.cle.quandMs = maintenantMs;
      r.cle.debit = depot_.debitDepart();
    } else if (marque != 0) {
      r.reprise.valide = true;
      r.reprise.image = k;
      r.reprise.marque = marque;
      r.reprise.quandMs = maintenantMs;
    }
    if (cle || marque != 0) {
      const bool enCours = r.enCours;
      const auto genre = r.genre;
      r.enCours = false;
      // The loss must precede this picture and the mark must not exceed the last good image. With
      // premierePerdue 120 and derniereBonne 119, image 125 marked 118 settles the demand, while a
      // mark of 121 leaves it open. A key picture has mark 0.
      if (r.demandee && r.premierePerdue < k && r.derniereBonne >= marque) {
        r.demandee = false;
        const bool deCeGenre =
            enCours && (genre == images_cles::GenreReprise::imageCle ? cle : marque != 0);
        if (deCeGenre)
          r.reparees[static_cast<std::size_t>(genre)] += 1;
        else
          r.parUneAutre += 1;
      }
    }
    // Only the picture that turned the demand off is reported, and closing the report keeps it to
    // one line per repair.
    if (demandeeAvant && !r.demandee && p_.rapport.ouvert) {
      ligneReparation(n, cle, info, debutUs);
      p_.rapport.ouvert = false;
    }
    if (cle) {
      const seau_jetons::Bilan b = depot_.bilan();
      if (!depot_.telephoneConfirme()) {
        auto& t = p_.telephone;
        t.cles = std::min(t.cles + 1, 4);
        t.derniere = true;
        t.image = k;
        t.quandMs = maintenantMs;
        if (t.depuisMs < 0) t.depuisMs = maintenantMs;
      }
      stats.octetsCles += b.octets;
      stats.debitCleMax =
          std::max<std::uint64_t>(stats.debitCleMax, static_cast<std::uint64_t>(std::max<std::int64_t>(b.debit, 0)));
      auto& s = p_.suivi;
      // When the list is full, further key pictures are only counted, so the earliest reports are
      // kept.
      if (s.nombreBilans < static_cast<std::int32_t>(s.bilans.size())) {
        seau_jetons::Bilan avecOrdre = b;
        avecOrdre.reponseALOrdre = info.reponseALOrdre;
        s.bilans[static_cast<std::size_t>(s.nombreBilans++)] = avecOrdre;
      } else {
        s.clesEnTrop += 1;
      }
    }
  }

  // Outside the accepted branch because a refusal returns 0. Slices are rounded up: 1201 bytes
  // make 2.
  if (depot_.refuseeTropGrosse())
    p_.journaliser(
        "image %s trop grosse pour le telephone : %llu octets, %llu tranches (au plus %llu) en %d "
        "lignes — non emise, flux rompu jusqu'a la prochaine image cle",
        cle ? "cle" : "ordinaire", static_cast<unsigned long long>(n),
        static_cast<unsigned long long>((n + 1199) / 1200), 873ull, depot_.hauteurOuverte());

  if (info.reponseALOrdre) p_.suivi.derniere = {true, cle, k > 0};

  if (p_.veilleDebit > 0) {
    p_.veilleDebit -= 1;
    if (cle && !info.reponseALOrdre) stats.clesDansVeille += 1;
  }
}

// Must run after the deposit, as the closing figure reads the clock again here. Negative durations
// show as 0, a negative decision time as no decision, and quantizers above 65535 are printed in
// hexadecimal.
void Sortie::ligneReparation(std::uint64_t taille, bool cle, const agent::InfoSortie& info,
                             std::int64_t debutUs) {
  const auto& rp = p_.rapport;
  auto ms = [](std::int64_t us) { return us > 0 ? us / 1000 : 0; };
  char decision[48] = "aucune";
  if (rp.decisionUs >= 0)
    std::snprintf(decision, sizeof decision, "%lld ms apres l'avis",
                  static_cast<long long>(ms(rp.decisionUs - rp.avisUs)));
  char quant[32] = "non rendu";
  if (info.quantificateur >= 0 && info.quantificateur <= 65535)
    std::snprintf(quant, sizeof quant, "%lld", static_cast<long long>(info.quantificateur));
  else if (info.quantificateur > 65535)
    std::snprintf(quant, sizeof quant, "0x%llx",
                  static_cast<unsigned long long>(info.quantificateur));
  p_.journaliser(
      "reparation (%s) : decision %s, capture rouverte en %lld ms, encodeur ouvert en %lld ms, "
      "premiere image sortie %lld ms apres l'avis (%llu octets, %s, %s, quantificateur %s), "
      "derniere tranche partie %lld ms apres l'avis",
      rp.decision ? rp.decision : "par une autre image", decision,
      static_cast<long long>(ms(rp.captureUs)), static_cast<long long>(ms(rp.encodeurUs)),
      static_cast<long long>((debutUs - rp.avisUs) / 1000),
      static_cast<unsigned long long>(taille), cle ? "cle" : "ordinaire",
      info.enRetard ? "en retard" : "a l'heure", quant,
      static_cast<long long>((maintenantUs() - rp.avisUs) / 1000));
}

}  // namespace sortie_video

/*
 * Keeps the time accounts of the video loop, turns a period's figures into a verdict, adds that
 * verdict to the session counters and words the log lines. Temps weights bitrate and frame rate by
 * time, and its ipsMs has the unit juger expects in Periode. The verdict then goes through Ajout
 * into Detail, which ligneDetail prints. The functions share no global state, so the caller has to
 * read the sums of Temps before remettreAZero clears them.
 */
#include "session/rapports_video.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace rapports_video {

// Weights both rates by the time since the previous call: 5000 ms at 60 fps add 300000 to ipsMs
// and 5000 to a60Ms. Dividing the sums by the elapsed time gives mean rates.
void Temps::compter(std::int64_t maintenant, std::int32_t kbps, std::int32_t ips) {
  // The first call has no earlier time to measure from, so it only sets the clock.
  if (!demarre) {
    demarre = true;
    derniereMs = maintenant;
    return;
  }
  // A clock that steps back counts as no time, which keeps the sums from shrinking.
  const std::int64_t dt = std::max<std::int64_t>(maintenant - derniereMs, 0);
  derniereMs = maintenant;
  kbpsMs += static_cast<std::int64_t>(kbps) * dt;
  ipsMs += static_cast<std::int64_t>(ips) * dt;
  if (dt > 0) {
    if (ips >= 60) a60Ms += dt;
    if (demarrage60) demarrageMs += dt;
  }
}

// Moves the reference time to the end of the pause without adding anything, so the next compter
// measures from here.
void Temps::reprendreApresPause(std::int64_t maintenant) {
  derniereMs = maintenant;
  demarre = true;
}

// Clears only the sums. derniereMs and demarre stay, so the time between the last compter and the
// next one goes into the new period.
void Temps::remettreAZero() {
  kbpsMs = 0;
  ipsMs = 0;
  a60Ms = 0;
  demarrageMs = 0;
}

// The first test that matches wins, so a limit set by the controller hides the causes below it,
// even when the period reached its frame count.
Verdict juger(const Periode& p) {
  if (p.limiteReseau) return Verdict::reseau;
  if (p.limitePc) return Verdict::pcNeTientPas;
  if (p.limiteTelephone) return Verdict::telephoneNeTientPas;
  // Expected images, rounded to the nearest: an ipsMs of 300000 gives 300, and 270 images are
  // enough for the 90 %. With nothing expected, the period counts as held.
  const std::uint64_t attendues = static_cast<std::uint64_t>(std::max<std::int64_t>(p.ipsMs, 0) + 500) / 1000;
  if (p.images * 100 >= attendues * 90) return Verdict::tenue;
  const auto duree = static_cast<std::uint64_t>(std::max<std::int64_t>(p.dureeMs, 0));
  // At least one retained update per second on average, five in a 5000 ms period. Late outputs
  // decide whether the encoder or the capture is named.
  if (p.misesAJourRetenues > 0 && duree <= p.misesAJourRetenues * 1000)
    return p.sortiesEnRetard > 0 ? Verdict::encodeurEnRetard : Verdict::captureEnRetard;
  // Fewer than one changed frame per second, four or less in 5000 ms. Tested after the retained
  // updates, so a period with many updates held back is not put down to a still screen.
  if (duree > p.tramesChangees * 1000) return Verdict::ecranImmobile;
  if (p.sortiesEnRetard > 0) return Verdict::encodeurEnRetard;
  // Empty slots are added to the images. For 300 expected, 200 images and 70 empty slots reach
  // 270, so the screen explains the gap; with 69, slots are missing without a cause.
  return (p.images + p.creneauxVides) * 100 < attendues * 90 ? Verdict::creneauxPerdus
                                                              : Verdict::limiteeParLEcran;
}

std::string texteVerdict(Verdict v, std::uint64_t retards) {
  switch (v) {
    case Verdict::tenue: return "tenue";
    case Verdict::ecranImmobile: return "ecran immobile";
    case Verdict::limiteeParLEcran: return "limitee par l'ecran";
    case Verdict::pcNeTientPas: return "le PC ne tient pas";
    case Verdict::telephoneNeTientPas: return "le telephone ne tient pas";
    case Verdict::reseau: return "le reseau";
    case Verdict::encodeurEnRetard: {
      char t[64];
      std::snprintf(t, sizeof t, "%s : %lld", "encodeur en retard",
                    static_cast<long long>(retards));
      return t;
    }
    case Verdict::creneauxPerdus: return "creneaux perdus sans cause mesuree";
    case Verdict::captureEnRetard: return "la capture n'a pas suivi l'ecran";
  }
  // Reached only by a value outside the enumeration, since the named verdicts all return above.
  return "?";
}

void ajouter(Detail& d, const Ajout& a) {
  if (a.dureeMs < 0) return;
  const auto duree = static_cast<std::uint64_t>(a.dureeMs);
  // Checked in 64 bits before anything is written, so a refused period leaves the counters as they
  // were, the image number included.
  if (d[detail::kMesure] + duree > 0xFFFFFFFFull) return;
  const auto ms = static_cast<std::uint32_t>(duree);
  // Holds a partial time within the period, so kA60 and kDemarrage grow no faster than kMesure.
  auto borne = [&](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, a.dureeMs));
  };
  d[detail::kMesure] += ms;
  // One share grows per period, and four verdicts fall into the PC's. The times added after the
  // switch overlap these shares and are not part of their sum.
  switch (a.verdict) {
    case Verdict::tenue: d[detail::kTenue] += ms; break;
    case Verdict::ecranImmobile: d[detail::kImmobile] += ms; break;
    case Verdict::limiteeParLEcran: d[detail::kContenu] += ms; break;
    case Verdict::pcNeTientPas:
    case Verdict::encodeurEnRetard:
    case Verdict::creneauxPerdus:
    case Verdict::captureEnRetard: d[detail::kPc] += ms; break;
    case Verdict::telephoneNeTientPas: d[detail::kTelephone] += ms; break;
    case Verdict::reseau: d[detail::kReseau] += ms; break;
  }
  d[detail::kA60] += borne(a.a60Ms);
  if (a.chaineLogicielle) d[detail::kProcesseur] += ms;
  if (a.reduitParLePalier) d[detail::kReduit] += ms;
  d[detail::kDemarrage] += borne(a.demarrageMs);
  // Overwritten, not added: this counter holds the image number of the last period taken in.
  d[detail::kImage] = a.derniereImage;
}

std::string ligneDetail(std::uint64_t session, const Detail& d, std::uint64_t images,
                        std::uint64_t octets, std::uint64_t reemis) {
  char t[512];
  std::snprintf(t, sizeof t,
                "session %016llx: detail: mesure %u ms, tenue %u, immobile %u, contenu %u, pc %u, "
                "telephone %u, reseau %u, a60 %u, processeur %u, reduit %u, demarrage %u, image "
                "%u, images %llu, octets %llu, reemis %llu",
                static_cast<unsigned long long>(session), d[detail::kMesure], d[detail::kTenue],
                d[detail::kImmobile], d[detail::kContenu], d[detail::kPc], d[detail::kTelephone],
                d[detail::kReseau], d[detail::kA60], d[detail::kProcesseur], d[detail::kReduit],
                d[detail::kDemarrage], d[detail::kImage], static_cast<unsigned long long>(images),
                static_cast<unsigned long long>(octets), static_cast<unsigned long long>(reemis));
  return t;
}

std::string ligneFinEmission(std::uint32_t clesNonRemises, std::int64_t plafondDepart) {
  char plafond[32] = "aucune";
  // Bytes per second to kbit/s: 1,250,000 / 125 = 10000. Zero or less means no cap and keeps
  // "aucune".
  if (plafondDepart > 0)
    std::snprintf(plafond, sizeof plafond, "%lld kbit/s",
                  static_cast<long long>(plafondDepart / 125));
  char t[160];
  std::snprintf(t, sizeof t,
                "emission video: fin de session — %u image(s) cle(s) non remise(s) au telephone, "
                "plafond de depart %s",
                clesNonRemises, plafond);
  return t;
}

// Adding half the base before dividing does the rounding: 2 of 3 gives (200 + 1) / 3 = 67.
long long pourcent(long long v, long long base) { return base > 0 ? (v * 100 + base / 2) / base : 0; }

std::string texte(const char* fmt, ...) {
  char t[1024];
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(t, sizeof t, fmt, a);
  va_end(a);
  return t;
}

std::string resumeEncodage(const mesures_video::Histogramme<1000, 1000>& d) {
  if (d.nombre == 0) return ": aucune image mesuree";
  const mesures_video::detail::Reperes r =
      mesures_video::detail::reperes(d.cases.data(), d.cases.size(), d.nombre);
  // The last case of the histogram is open-ended, so its index is only a lower bound and gets "ou
  // plus".
  auto valeur = [&](std::int64_t i) {
    return std::to_string(i) + (i >= static_cast<std::int64_t>(d.cases.size()) - 1 ? " ou plus" : "");
  };
  return texte("%.1f ms en moyenne, %s au 95e centile, %s au plus",
               static_cast<double>(d.totalUs) / static_cast<double>(d.nombre) / 1000.0,
               valeur(r.centile95).c_str(), valeur(r.maximum).c_str());
}

std::string borneCourte(std::int32_t b) { return b >= 100000 ? "aucune" : std::to_string(b); }
std::string borneLignes(std::int32_t b) {
  return b >= 100000 ? "aucune" : std::to_string(b) + " lignes";
}

std::string lignePalier(const palier_pc::Issue& p) {
  switch (p.evenement) {
    case palier_pc::kAbaissee:
      return texte("regulation: PC — borne %s -> %s : %d s tendues (fil video %lld %%, %lld images "
                   "pour %d, %lld %% tardives)",
                   borneCourte(p.borneAvant).c_str(), borneLignes(p.borneApres).c_str(),
                   p.secondes, pourcent(p.encodageUs, p.ecouleUs), static_cast<long long>(p.images),
                   p.cadence, pourcent(p.enRetard, p.images));
    case palier_pc::kRelevee: {
      // The mean encode time per image, multiplied by the ratio below, predicts the cost at the
      // new height: 8.0 ms with a ratio of 3/2 prints 12.0 ms.
      const double avant =
          p.images > 0 ? static_cast<double>(p.encodageUs) / 1000.0 / static_cast<double>(p.images) : 0;
      const double ratio = p.denominateur > 0 ? static_cast<double>(p.numerateur) /
                                                    static_cast<double>(p.denominateur)
                                              : 0;
      // ratioMesure is in thousandths, so 1500 prints 1.50. Zero or less means nothing was
      // measured, and the line names the pixels as the source of the ratio.
      const std::string mesure = p.ratioMesure > 0
                                     ? texte("%.2f mesure a la descente",
                                             static_cast<double>(p.ratioMesure) / 1000.0)
                                     : std::string("des pixels");
      return texte("regulation: PC — borne %s -> %s : %d s mesurees, %.1f ms par image en %d "
                   "lignes, %.1f ms prevues en %d (rapport %.2f, %s)",
                   borneCourte(p.borneAvant).c_str(), borneLignes(p.borneApres).c_str(),
                   p.secondes, avant, p.hauteur, avant * ratio, p.hauteurPrevue, ratio,
                   mesure.c_str());
    }
    case palier_pc::kEssaiRate:
      return texte("regulation: PC — borne %s -> %s : la definition ne soulage pas ce PC (%.1f ms "
                   "par image en %d lignes, %.1f ms avant en %d) — %d lignes ecartees %lld s",
                   borneCourte(p.borneAvant).c_str(), borneLignes(p.borneApres).c_str(),
                   static_cast<double>(p.parImageEssaiUs) / 1000.0, p.echelonExclu,
                   static_cast<double>(p.parImageAvantUs) / 1000.0, p.hauteurAvant,
                   p.echelonExclu, static_cast<long long>(p.exclusionRestante));
    default:
      return {};
  }
}

std::string ligneTension(const palier_pc::Issue& p) {
  // Images per second over the real elapsed time, not over a nominal second: 57 images in 950000
  // µs print 60.
  const long long cadence = p.ecouleUs > 0 ? (p.images * 1000000 + p.ecouleUs / 2) / p.ecouleUs : 0;
  if (p.evenementTension == palier_pc::kTensionDebut) {
    // An echelonExclu of 0 selects the floor wording; another value is printed as the height that
    // failed and stays set aside.
    const std::string ou =
        p.echelonExclu == 0
            ? texte("au plancher (%d lignes)", p.hauteur)
            : texte("ne tient pas en %d lignes, %d lignes ecartees encore %lld s", p.echelonExclu,
                    p.echelonExclu, static_cast<long long>(p.exclusionRestante));
    return texte("regulation: PC %s — %lld images pour %d, fil video %lld %%, %lld %% tardives : "
                 "la cadence est celle que le PC tient",
                 ou.c_str(), cadence, p.cadence, pourcent(p.encodageUs, p.ecouleUs),
                 pourcent(p.enRetard, p.images));
  }
  if (p.evenementTension == palier_pc::kTensionFin)
    return texte("regulation: PC — tient de nouveau en %d lignes apres %d s — %lld images pour %d, "
                 "fil video %lld %%, %lld %% tardives",
                 p.hauteur, p.secondesTension, cadence, p.cadence,
                 pourcent(p.encodageUs, p.ecouleUs), pourcent(p.enRetard, p.images));
  return {};
}

std::string lignePeine(const Peine& p) {
  // The mean covers only the images the encoder took, and without one there is nothing to divide
  // by.
  const std::string encodeur =
      p.soumissions > 0 ? texte("%.1f ms par image prise", static_cast<double>(p.encodageUs) /
                                                               1000.0 /
                                                               static_cast<double>(p.soumissions))
                        : std::string("aucune image prise");
  return texte("pc: le PC peine en %d lignes a %d im/s, borne %s : creneaux dementis %d+%d+%d pour "
               "%d+%d+%d vises ; %llu mise(s) a jour retenue(s), %llu trame(s), %llu mise(s) a "
               "jour cumulee(s) ; encodeur %s, %llu sortie(s) apres la borne ; moteurs de la "
               "carte : %s",
               p.hauteur, p.cadence, borneCourte(p.borne).c_str(), p.dementis[0], p.dementis[1],
               p.dementis[2], p.vises[0], p.vises[1], p.vises[2],
               static_cast<unsigned long long>(p.misesAJourRetenues),
               static_cast<unsigned long long>(p.trames),
               static_cast<unsigned long long>(p.misesAJour), encodeur.c_str(),
               static_cast<unsigned long long>(p.sortiesEnRetard), p.moteurs.c_str());
}

}  // namespace rapports_video

// Closed-loop simulation of the rate control: the real RateController (with
// its step ladder and PC tier) drives a simulated sender into a link of
// capacity C with a drop-tail queue; a simulated phone reports what it saw.
// Deterministic: a simulated clock in 1 ms ticks and a fixed-seed generator.
// It measures the rules as they are; nothing here tunes them.
//
//   simulateur_debit            the four scenarios, one table
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "port/serie.h"
#include "session/rate_controller.h"

namespace {

constexpr std::int64_t kTickUs = 1000;
constexpr std::int32_t kPaquet = 1200;            // payload bytes per datagram
constexpr std::int64_t kAllerUs = 20000;          // one-way propagation
constexpr std::int64_t kTamponOctets = 200000;    // drop-tail queue
constexpr std::int64_t kRapportUs = 250000;       // the phone's report period
constexpr std::int64_t kDelaiImageUs = 600000;    // after this an image is judged
constexpr std::int64_t kDureeUs = 120000000;
// Start just below 2^32 µs so the datagrams' 32-bit send times wrap mid-run.
constexpr std::int64_t kDebutUs = (std::int64_t{1} << 32) - 20000000;

// xorshift64*: the same draws on every platform.
struct Alea {
  std::uint64_t etat = 0x9E3779B97F4A7C15ull;
  double uniforme() {
    etat ^= etat >> 12;
    etat ^= etat << 25;
    etat ^= etat >> 27;
    return static_cast<double>((etat * 2685821657736338717ull) >> 11) / 9007199254740992.0;
  }
};

struct Paquet {
  std::int64_t image = 0;
  std::int32_t taille = 0;
  std::uint32_t envoi32 = 0;  // send time modulo 2^32, as the datagrams carry it
  bool renvoi = false;
};

struct Scenario {
  const char* nom;
  std::function<double(std::int64_t)> capaciteMbps;  // by time since start, µs
  double perteAleatoire;
  std::int64_t changementUs;  // -1 when C never changes
};

struct Resultat {
  double t90 = -1;                 // s until 90 % of min(C, ceiling)
  double depassement = 0;          // % above min(C, ceiling) at worst, from t90 to the change
  double sousC = -1;               // s after the change until the bitrate is at most C
  double retourFile = -1;          // s after the change until the queue stays under 60 ms
  double perteTransition = 0;      // % of datagrams lost from the change until then
  double perteTotale = 0;          // % of datagrams lost over the run
  std::int64_t imagesPerdues = 0;  // images lost after repair over the run
  int changementsMarche = 0;
  int changementsPalier = 0;
  int inversionsDebit = 0;
  std::int32_t debitFinal = 0;
  std::int32_t cadenceFinale = 0;
  std::int32_t hauteurFinale = 0;
  double fileMaxMs = 0;
};

struct EtatImage {
  int attendus = 0;
  int recus = 0;
  std::int64_t envoiUs = 0;
};

Resultat simuler(const Scenario& sc, bool trace) {
  RateController rc;
  {
    std::lock_guard<std::mutex> g(rc.verrou());
    rc.definirAffichage(1920, 1080);
    rc.definirRafraichissement(60000);
    rc.annoncerTelephone(1080, 1920LL * 1080 * 60);
  }
  Alea alea;
  Resultat res;

  std::int32_t debit, cadence, hauteur;
  {
    std::lock_guard<std::mutex> g(rc.verrou());
    debit = rc.debit();
    cadence = rc.cadence();
    hauteur = rc.hauteur();
  }
  std::deque<Paquet> pacer;       // sender side, paced at twice the bitrate
  std::deque<std::pair<Paquet, std::int64_t>> file;  // link queue, with entry time
  std::int64_t octetsFile = 0;
  std::deque<std::pair<Paquet, std::int64_t>> enVol;  // delivered, arriving at the phone
  double creditPacer = 0, creditLien = 0;
  std::map<std::int64_t, EtatImage> images;
  std::int64_t prochaineImage = 0;
  std::int64_t numero = 0;
  std::int64_t dernierTour = kDebutUs;
  std::int64_t prochainRapport = kDebutUs + kRapportUs;
  std::int64_t renvoisDus = 0;

  // Per report period (phone side).
  std::int64_t envoyesPeriode = 0, perdusPeriode = 0;
  int imagesPeriode = 0, perduesPeriode = 0, montreesPeriode = 0;
  std::int32_t rttMs = 0;
  // Whole run and transition.
  std::int64_t envoyes = 0, perdus = 0, envoyesTransition = 0, perdusTransition = 0;
  std::int64_t derniereFileHaute = -1;
  int marchePrecedente = 1;
  std::int32_t bornePrecedente = palier_pc::kSansBorne;
  int sens = 0;
  std::int32_t debitPrecedent = debit;

  for (std::int64_t t = kDebutUs; t < kDebutUs + kDureeUs; t += kTickUs) {
    const std::int64_t ecoule = t - kDebutUs;
    const double c = sc.capaciteMbps(ecoule);
    const bool transition = sc.changementUs >= 0 && ecoule >= sc.changementUs &&
                            res.retourFile < 0;

    // Encoder: one image per slot, its size the bitrate's share.
    if (t >= prochaineImage) {
      prochaineImage = (prochaineImage == 0 ? t : prochaineImage) + 1000000 / cadence;
      const std::int64_t octets = std::max<std::int64_t>(std::int64_t{debit} * 1000 / 8 / cadence, 1);
      const int n = static_cast<int>((octets + kPaquet - 1) / kPaquet);
      images[numero] = EtatImage{n, 0, t};
      for (int i = 0; i < n; ++i) {
        pacer.push_back(Paquet{numero, static_cast<std::int32_t>(std::min<std::int64_t>(kPaquet, octets - i * kPaquet)),
                               port::micros32(t), false});
      }
      ++numero;
      const std::int64_t largeur = 1920LL * hauteur / 1080;
      const std::int64_t coutUs = 1500 + hauteur * largeur * 12 / 10000;
      std::lock_guard<std::mutex> g(rc.verrou());
      rc.noterSoumission(coutUs, true, true);
    }

    // Pacer into the link: random loss on entry, drop-tail on overflow.
    creditPacer += 2.0 * debit * 1000 / 8 * kTickUs / 1e6;
    while (!pacer.empty() && creditPacer >= pacer.front().taille) {
      Paquet p = pacer.front();
      pacer.pop_front();
      creditPacer -= p.taille;
      p.envoi32 = port::micros32(t);
      ++envoyes;
      ++envoyesPeriode;
      if (transition) ++envoyesTransition;
      const bool perdu = alea.uniforme() < sc.perteAleatoire ||
                         octetsFile + p.taille > kTamponOctets;
      if (perdu) {
        ++perdus;
        ++perdusPeriode;
        if (transition) ++perdusTransition;
        // The phone asks again (one round trip later); one resend per datagram.
        if (!p.renvoi) {
          p.renvoi = true;
          ++renvoisDus;
          pacer.push_back(p);
        }
        continue;
      }
      file.emplace_back(p, t);
      octetsFile += p.taille;
    }
    if (pacer.empty()) creditPacer = std::min(creditPacer, 2.0 * kPaquet);

    // The link serves the queue at C.
    creditLien += c * 1e6 / 8 * kTickUs / 1e6;
    while (!file.empty() && creditLien >= file.front().first.taille) {
      creditLien -= file.front().first.taille;
      octetsFile -= file.front().first.taille;
      enVol.emplace_back(file.front().first, t + kAllerUs);
      file.pop_front();
    }
    if (file.empty()) creditLien = std::min(creditLien, 1.0 * kPaquet);
    const double fileMs = octetsFile * 8.0 / (c * 1e6) * 1000;
    res.fileMaxMs = std::max(res.fileMaxMs, fileMs);
    if (sc.changementUs >= 0 && ecoule >= sc.changementUs) {
      if (fileMs >= 60) derniereFileHaute = ecoule;
      if (res.retourFile < 0 && ecoule - std::max(derniereFileHaute, sc.changementUs) >= 5000000) {
        res.retourFile = derniereFileHaute < 0 ? 0 : (derniereFileHaute - sc.changementUs) / 1e6;
      }
    }

    // Phone: arrivals, round trip from the datagram's 32-bit send time.
    while (!enVol.empty() && enVol.front().second <= t) {
      const Paquet& p = enVol.front().first;
      const std::int32_t aller = port::ecartMicros32(port::micros32(t), p.envoi32);
      rttMs = static_cast<std::int32_t>((aller + kAllerUs) / 1000);
      auto it = images.find(p.image);
      if (it != images.end()) it->second.recus += 1;
      enVol.pop_front();
    }
    // Images are judged once their repair had its chance.
    while (!images.empty() && t - images.begin()->second.envoiUs >= kDelaiImageUs) {
      const EtatImage& e = images.begin()->second;
      if (imagesPeriode < 254) {
        ++imagesPeriode;
        if (e.recus < e.attendus) {
          ++perduesPeriode;
          ++res.imagesPerdues;
        } else {
          ++montreesPeriode;
        }
      }
      images.erase(images.begin());
    }
    if (t >= prochainRapport) {
      prochainRapport += kRapportUs;
      regulation::RapportDebit r;
      r.perteLienPct = envoyesPeriode > 0
                           ? static_cast<std::int32_t>(std::min<std::int64_t>(100, perdusPeriode * 100 / envoyesPeriode))
                           : 0;
      r.allerRetourMs = rttMs;
      r.images = std::min(imagesPeriode, 254);
      r.perduesApresReparation = std::min(perduesPeriode, r.images);
      r.imagesTelephone = std::min(montreesPeriode, 254);
      std::lock_guard<std::mutex> g(rc.verrou());
      rc.noterRapport(r);
      envoyesPeriode = perdusPeriode = 0;
      imagesPeriode = perduesPeriode = montreesPeriode = 0;
    }

    // The regulation turn, once a second.
    if (t - dernierTour >= 1000000) {
      dernierTour = t;
      ResultatTour tr;
      {
        std::lock_guard<std::mutex> g(rc.verrou());
        tr = rc.unTour(0, 1, t);
      }
      debit = tr.debit;
      cadence = tr.cadence;
      hauteur = tr.hauteur;
      if (tr.decision.apres != marchePrecedente) {
        ++res.changementsMarche;
        marchePrecedente = tr.decision.apres;
      }
      if (tr.palier.borneApres != bornePrecedente) {
        ++res.changementsPalier;
        bornePrecedente = tr.palier.borneApres;
      }
      const int s = debit > debitPrecedent ? 1 : (debit < debitPrecedent ? -1 : 0);
      if (s != 0 && sens != 0 && s != sens) ++res.inversionsDebit;
      if (s != 0) sens = s;
      debitPrecedent = debit;

      // The ceiling is the controller's own cap at the best it can offer here:
      // 1080 lines at 60 fps.
      const std::int32_t nominal = regulation::Situation{1920, 1080, 1920LL * 1080 * 60}.nominal(1080);
      const std::int32_t plafond =
          std::clamp(2 * regulation::debitA(60, nominal), 1200, regulation::kDebitMax);
      const double cible = std::min(c * 1000, static_cast<double>(plafond));
      const bool apres = sc.changementUs >= 0 && ecoule >= sc.changementUs;
      if (res.t90 < 0 && !apres && debit >= 0.9 * cible) res.t90 = ecoule / 1e6;
      if (res.t90 >= 0 && !apres) res.depassement = std::max(res.depassement, (debit - cible) / cible * 100);
      if (apres && res.sousC < 0 && debit <= c * 1000) res.sousC = (ecoule - sc.changementUs) / 1e6;
      if (trace) {
        std::printf("%6.1f s  C %5.1f  debit %5d  %2d im/s  %4d lignes  marche %d (%s)  rtt %4d  exces %4d  file %6.1f ms  perte %d/%d\n",
                    ecoule / 1e6, c, debit, cadence, hauteur, tr.decision.apres,
                    marches::nomRegle(tr.decision.regle), tr.statistiques.allerRetour,
                    tr.statistiques.exces, fileMs, tr.statistiques.perdues, tr.statistiques.images);
      }
    }
  }
  (void)renvoisDus;
  res.perteTotale = envoyes > 0 ? 100.0 * perdus / envoyes : 0;
  res.perteTransition = envoyesTransition > 0 ? 100.0 * perdusTransition / envoyesTransition : 0;
  res.debitFinal = debit;
  res.cadenceFinale = cadence;
  res.hauteurFinale = hauteur;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  // "simulateur_debit N": also print scenario N's seconds (1-based).
  const int detail = argc > 1 ? std::atoi(argv[1]) : 0;
  const Scenario scenarios[] = {
      {"C = 20 Mbit/s stable", [](std::int64_t) { return 20.0; }, 0.0, -1},
      {"C = 12 -> 6 Mbit/s a t = 30 s", [](std::int64_t t) { return t < 30000000 ? 12.0 : 6.0; }, 0.0,
       30000000},
      {"C = 20 -> 2 Mbit/s a t = 30 s", [](std::int64_t t) { return t < 30000000 ? 20.0 : 2.0; }, 0.0,
       30000000},
      {"2 % de perte, C = 100 Mbit/s", [](std::int64_t) { return 100.0; }, 0.02, -1},
  };
  int n = 0;
  for (const Scenario& sc : scenarios) {
    ++n;
    if (n == detail) simuler(sc, true);
  }
  std::printf("| scenario | t90 (s) | overshoot (%%) | bitrate <= C after change (s) | queue < 60 ms after change (s) | loss in transition (%%) | loss overall (%%) | images lost after repair | step changes | tier changes | bitrate reversals | max queue (ms) | final kbit/s, fps, lines |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Scenario& sc : scenarios) {
    const Resultat r = simuler(sc, false);
    char sous[32];
    if (sc.changementUs < 0) {
      std::snprintf(sous, sizeof sous, "-");
    } else {
      std::snprintf(sous, sizeof sous, "%.0f", r.sousC);
    }
    char retour[32];
    if (sc.changementUs < 0) {
      std::snprintf(retour, sizeof retour, "-");
    } else if (r.retourFile < 0) {
      std::snprintf(retour, sizeof retour, "never");
    } else {
      std::snprintf(retour, sizeof retour, "%.1f", r.retourFile);
    }
    std::printf("| %s | %.0f | %.1f | %s | %s | %.2f | %.2f | %" PRId64 " | %d | %d | %d | %.0f | %d, %d, %d |\n", sc.nom,
                r.t90, r.depassement, sous, retour, r.perteTransition, r.perteTotale, r.imagesPerdues,
                r.changementsMarche, r.changementsPalier, r.inversionsDebit, r.fileMaxMs, r.debitFinal,
                r.cadenceFinale, r.hauteurFinale);
  }
  return 0;
}

/*
 * Checks how measured video periods become verdicts, counters and log text. Inputs are built by
 * hand and results compared exactly, so no running session or real clock is involved. A Periode
 * goes through juger to a Verdict, Temps gathers elapsed time weighted by bitrate and frame rate,
 * and ajouter folds a judged period into a Detail array. The remaining functions format text that
 * must match to the letter.
 */
#include "session/rapports_video.h"

#include <gtest/gtest.h>

namespace {

using rapports_video::Periode;
using rapports_video::Verdict;

// Builds a five-second period at 30 images per second. ipsMs is frame rate times milliseconds, so
// 150,000 / 1000 gives the expected 150. The 150 changed frames keep the still-screen verdict out
// of the rows that do not ask for it.
Periode trenteIps(std::uint64_t images) {
  Periode p;
  p.dureeMs = 5000;
  p.ipsMs = 30 * 5000;  // 150 images expected
  p.images = images;
  p.tramesChangees = 150;
  return p;
}

TEST(RapportsVideo, VerdictDUnePeriode) {
  struct Cas {
    const char* nom;
    Periode p;
    Verdict v;
  };
  // Takes the period by value, so each row alters its own copy.
  auto avec = [](Periode p, auto f) {
    f(p);
    return p;
  };
  // The rows pin the thresholds and which cause wins. 135 of 150 is 90 % and still holds; 134 does
  // not. With 120 images, 30 are missing: 15 empty slots, half of them, point to the screen, while
  // 14 leave the verdict at lost slots.
  const std::vector<Cas> cas = {
      {"135 sur 150", trenteIps(135), Verdict::tenue},
      {"134 sur 150", trenteIps(134), Verdict::creneauxPerdus},
      {"reseau d'abord", avec(trenteIps(150), [](Periode& p) {
         // The network wins even with the PC and phone limits set too and all 150 images
         // delivered.
         p.limiteReseau = p.limitePc = p.limiteTelephone = true;
       }), Verdict::reseau},
      {"pc avant telephone", avec(trenteIps(150), [](Periode& p) {
         p.limitePc = p.limiteTelephone = true;
       }), Verdict::pcNeTientPas},
      {"telephone", avec(trenteIps(10), [](Periode& p) { p.limiteTelephone = true; }),
       Verdict::telephoneNeTientPas},
      {"capture en retard", avec(trenteIps(120), [](Periode& p) { p.misesAJourRetenues = 5; }),
       Verdict::captureEnRetard},
      {"encodeur en retard sous la capture", avec(trenteIps(120), [](Periode& p) {
         // Late encoder outputs outrank held-back updates: the same five updates alone give
         // captureEnRetard in the row above.
         p.misesAJourRetenues = 5;
         p.sortiesEnRetard = 2;
       }), Verdict::encodeurEnRetard},
      {"ecran immobile", avec(trenteIps(120), [](Periode& p) {
         p.misesAJourRetenues = 4;
         p.tramesChangees = 4;
       }), Verdict::ecranImmobile},
      {"encodeur en retard", avec(trenteIps(120), [](Periode& p) { p.sortiesEnRetard = 1; }),
       Verdict::encodeurEnRetard},
      {"creneaux perdus", avec(trenteIps(120), [](Periode& p) { p.creneauxVides = 14; }),
       Verdict::creneauxPerdus},
      {"contenu", avec(trenteIps(120), [](Periode& p) { p.creneauxVides = 15; }),
       Verdict::limiteeParLEcran},
  };
  for (const auto& c : cas) EXPECT_EQ(rapports_video::juger(c.p), c.v) << c.nom;
  EXPECT_EQ(rapports_video::texteVerdict(Verdict::encodeurEnRetard, 7), "encodeur en retard : 7");
  EXPECT_EQ(rapports_video::texteVerdict(Verdict::captureEnRetard, 0),
            "la capture n'a pas suivi l'ecran");
}

TEST(RapportsVideo, TempsDesIterations) {
  rapports_video::Temps t;
  t.compter(1000, 4000, 60);  // the first iteration only starts the clock
  EXPECT_EQ(t.kbpsMs, 0);
  t.demarrage60 = true;
  // Elapsed time is charged at the rates passed to the call that ends it: 100 ms at 4000 and 60,
  // then 50 ms at 2000 and 30.
  t.compter(1100, 4000, 60);
  t.demarrage60 = false;
  t.compter(1150, 2000, 30);
  t.compter(1140, 2000, 30);  // the clock went back: nothing
  EXPECT_EQ(t.kbpsMs, 4000 * 100 + 2000 * 50);
  EXPECT_EQ(t.ipsMs, 60 * 100 + 30 * 50);
  EXPECT_EQ(t.a60Ms, 100);
  EXPECT_EQ(t.demarrageMs, 100);
  // Moves the reference time to 9000, so the next call adds 10 ms at 30 and nothing for the pause:
  // 50 + 10 gives the 60 ms expected below.
  t.reprendreApresPause(9000);
  t.compter(9010, 1000, 30);
  EXPECT_EQ(t.ipsMs, 60 * 100 + 30 * 60);
  t.remettreAZero();
  EXPECT_EQ(t.kbpsMs, 0);
}

TEST(RapportsVideo, CompteursDeDetail) {
  rapports_video::Detail d{};
  rapports_video::Ajout a;
  a.dureeMs = 5000;
  a.verdict = Verdict::creneauxPerdus;
  a.a60Ms = 7000;  // at most the period
  a.demarrageMs = 2500;
  a.chaineLogicielle = true;
  a.derniereImage = 149;
  rapports_video::ajouter(d, a);
  a.verdict = Verdict::tenue;
  a.chaineLogicielle = false;
  a.reduitParLePalier = true;
  a.derniereImage = 300;
  rapports_video::ajouter(d, a);
  EXPECT_EQ(d[0], 10000u);
  EXPECT_EQ(d[1], 5000u);
  EXPECT_EQ(d[4], 5000u);
  // Each 7000 is cut to its period's 5000 before being added.
  EXPECT_EQ(d[7], 10000u);
  EXPECT_EQ(d[9], 5000u);
  EXPECT_EQ(d[10], 5000u);
  EXPECT_EQ(d[11], 5000u);
  // The last image number replaces the earlier one instead of being summed.
  EXPECT_EQ(d[15], 300u);
  for (std::size_t i : {8u, 12u, 13u, 14u, 16u}) EXPECT_EQ(d[i], 0u) << i;
  // Near 2^32 ms a period that would overflow changes nothing.
  d[0] = 0xFFFFFFFFu - 5000;
  const auto avant = d;
  a.dureeMs = 5000;
  rapports_video::ajouter(d, a);
  // Landing exactly on the 32-bit maximum is accepted. The next period is refused as a whole, so
  // the other counters stay put along with d[0].
  EXPECT_EQ(d[0], 0xFFFFFFFFu);
  const auto plein = d;
  rapports_video::ajouter(d, a);
  EXPECT_EQ(d, plein);
  EXPECT_NE(avant, plein);
}

TEST(RapportsVideo, LignesDeFinDeSession) {
  rapports_video::Detail d{};
  EXPECT_EQ(rapports_video::ligneDetail(0x1234, d, 0, 0, 0),
            "session 0000000000001234: detail: mesure 0 ms, tenue 0, immobile 0, contenu 0, pc 0, "
            "telephone 0, reseau 0, a60 0, processeur 0, reduit 0, demarrage 0, image 0, images "
            "0, octets 0, reemis 0");
  // 250,000 * 8 / 1000 gives 2000 kbit/s; a cap of zero prints as "aucune".
  EXPECT_EQ(rapports_video::ligneFinEmission(2, 250000),
            "emission video: fin de session — 2 image(s) cle(s) non remise(s) au telephone, "
            "plafond de depart 2000 kbit/s");
  EXPECT_EQ(rapports_video::ligneFinEmission(0, 0),
            "emission video: fin de session — 0 image(s) cle(s) non remise(s) au telephone, "
            "plafond de depart aucune");
}

}  // namespace

namespace {

TEST(RapportsVideo, ResumeDesDureesDEncodage) {
  mesures_video::Histogramme<1000, 1000> d;
  EXPECT_EQ(rapports_video::resumeEncodage(d), ": aucune image mesuree");
  // 19 images at 4 ms, one at 31 ms: 95 % are reached in the 4 ms bucket.
  for (int i = 0; i < 19; ++i) d.ajouter(4200);
  d.ajouter(31000);
  // The average uses the real durations, not the bucket floors: (19 * 4.2 + 31) / 20 = 5.54.
  EXPECT_EQ(rapports_video::resumeEncodage(d),
            "5.5 ms en moyenne, 4 au 95e centile, 31 au plus");
  // Beyond the last bucket: the maximum reads "1000 ou plus".
  d.ajouter(5000000);
  // 95 % of 21 images is 19.95, so the 20th, at 31 ms, is now needed. The average still takes in
  // the full 5000 ms: 5110.8 / 21 = 243.4.
  EXPECT_EQ(rapports_video::resumeEncodage(d),
            "243.4 ms en moyenne, 31 au 95e centile, 1000 ou plus au plus");
}

TEST(RapportsVideo, LigneDuPcQuiPeine) {
  rapports_video::Peine p;
  p.hauteur = 1080;
  p.cadence = 60;
  // A cap of 100000 prints as "aucune"; the 720 set later prints as a number.
  p.borne = 100000;
  p.dementis = {3, 4, 5};
  p.vises = {60, 60, 60};
  p.misesAJourRetenues = 12;
  p.trames = 140;
  p.misesAJour = 290;
  p.sortiesEnRetard = 7;
  p.moteurs = "non releves";
  const std::string debut =
      "pc: le PC peine en 1080 lignes a 60 im/s, borne aucune : creneaux dementis 3+4+5 pour "
      "60+60+60 vises ; 12 mise(s) a jour retenue(s), 140 trame(s), 290 mise(s) a jour cumulee(s) "
      "; encodeur ";
  // Without submissions there is no average to compute, so words replace the figure.
  EXPECT_EQ(rapports_video::lignePeine(p),
            debut + "aucune image prise, 7 sortie(s) apres la borne ; moteurs de la carte : non "
                    "releves");
  p.soumissions = 140;
  p.encodageUs = 140 * 21500;
  p.borne = 720;
  EXPECT_EQ(rapports_video::lignePeine(p),
            "pc: le PC peine en 1080 lignes a 60 im/s, borne 720 : creneaux dementis 3+4+5 pour "
            "60+60+60 vises ; 12 mise(s) a jour retenue(s), 140 trame(s), 290 mise(s) a jour "
            "cumulee(s) ; encodeur 21.5 ms par image prise, 7 sortie(s) apres la borne ; moteurs "
            "de la carte : non releves");
}

}  // namespace

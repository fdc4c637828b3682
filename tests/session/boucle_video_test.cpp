#include "session/boucle_video.h"

#include <gtest/gtest.h>

#include <mutex>

#include "session/rate_controller.h"
#include "session/sortie_video.h"

namespace {

using boucle_video::EtatCadence;

EtatCadence hd1080(std::int32_t ips, std::int32_t kbps) {
  EtatCadence e;
  e.largeur = 1920;
  e.hauteur = 1080;
  e.debitPixels = 1920ull * 1080 * 60;
  e.lignesTelephone = 1080;
  e.ips = ips;
  e.kbps = kbps;
  e.hauteurVoulue = 1080;
  return e;
}

TEST(BoucleVideo, ChoixDeLaCadence) {
  const ouverture::Retenue libre{};
  // 60 fits: from 30 fps the bitrate is the nominal one of 1080 lines at 60.
  // 1920 x 1080 x 1450 / 1e6 = 3006 kbit/s at 30, x 90 / 60 at 60.
  EXPECT_EQ(boucle_video::choisirCadence(hd1080(30, 2000), libre),
            (ouverture::Rythme{60, 3006 * 90 / 60}));
  // At least the bitrate in force.
  EXPECT_EQ(boucle_video::choisirCadence(hd1080(30, 8000), libre), (ouverture::Rythme{60, 8000}));
  // Same rate: the bitrate in force.
  EXPECT_EQ(boucle_video::choisirCadence(hd1080(60, 5000), libre), (ouverture::Rythme{60, 5000}));
  // A refused chain, a 50 Hz screen, or a pixel rate for 30 only: 30 fps,
  // and the bitrate scales down (at least 400).
  EXPECT_EQ(boucle_video::choisirCadence(hd1080(60, 5000), {100000, true}),
            (ouverture::Rythme{30, 2500}));
  auto e = hd1080(60, 600);
  e.rafraichissementMhz = 50000;
  EXPECT_EQ(boucle_video::choisirCadence(e, libre), (ouverture::Rythme{30, 400}));
  e = hd1080(60, 5000);
  e.debitPixels = 1920ull * 1080 * 30;
  EXPECT_EQ(boucle_video::choisirCadence(e, libre).imagesParSeconde, 30);
  // The PC tier cuts the height and does not allow 60 for the family.
  e = hd1080(30, 2000);
  e.lignePalier = 720;
  EXPECT_EQ(boucle_video::choisirCadence(e, libre).imagesParSeconde, 30);
  e.palierPermet60 = true;
  EXPECT_EQ(boucle_video::choisirCadence(e, libre).imagesParSeconde, 60);
  // The network step's lower frame rate wins.
  e = hd1080(30, 2000);
  e.cadenceMarche = 20;
  EXPECT_EQ(boucle_video::choisirCadence(e, libre), (ouverture::Rythme{20, 2000 * 20 / 30}));
}

TEST(BoucleVideo, PlafondDuDebitAvantLePlancher) {
  // 5K at 60 from 30: the nominal bitrate (32072) is above 24000 and is cut to it...
  EtatCadence e;
  e.largeur = 5120;
  e.hauteur = 2880;
  e.debitPixels = 5120ull * 2880 * 60;
  e.ips = 30;
  e.kbps = 10000;
  e.hauteurVoulue = 2880;
  EXPECT_EQ(boucle_video::choisirCadence(e, {}), (ouverture::Rythme{60, 24000}));
  // ...but a bitrate in force above 24000 is kept, not cut.
  e.kbps = 30000;
  EXPECT_EQ(boucle_video::choisirCadence(e, {}), (ouverture::Rythme{60, 30000}));
}

TEST(BoucleVideo, AttentesEtLiberationAnticipee) {
  EXPECT_EQ(boucle_video::attenteAcquisitionMs(0), 100);
  EXPECT_EQ(boucle_video::attenteAcquisitionMs(-5), 100);
  EXPECT_EQ(boucle_video::attenteAcquisitionMs(30), 33);
  EXPECT_EQ(boucle_video::attenteAcquisitionMs(60), 16);
  // 60 Hz screen (16667 us), 30 fps (33333 + 2000 us).
  EXPECT_FALSE(boucle_video::rendreTot(0, 16667, 30));
  EXPECT_FALSE(boucle_video::rendreTot(5000, 0, 30));
  EXPECT_FALSE(boucle_video::rendreTot(5000, 16667, 30));    // 2 periods: 33334
  EXPECT_FALSE(boucle_video::rendreTot(31334, 16667, 30));   // still 2 periods
  EXPECT_TRUE(boucle_video::rendreTot(31335, 16667, 30));    // 3 periods: 50001
  // 0 fps reads as 1: a period of 1002000 us that a few refreshes never overrun.
  EXPECT_FALSE(boucle_video::rendreTot(31335, 16667, 0));
}

TEST(BoucleVideo, SoumissionTardive) {
  EXPECT_FALSE(boucle_video::soumissionTardive(29999, 30));
  EXPECT_TRUE(boucle_video::soumissionTardive(30000, 30));  // 90 % of 33333
  EXPECT_FALSE(boucle_video::soumissionTardive(14999, 60));
  EXPECT_TRUE(boucle_video::soumissionTardive(15000, 60));
  // A submission stuck for ages is late, not wrapped round to on time.
  EXPECT_TRUE(boucle_video::soumissionTardive(std::int64_t{1} << 57, 240));
  EXPECT_FALSE(boucle_video::soumissionTardive(1 << 30, 0));
}

TEST(BoucleVideo, RechercheDeLEcranEtLigneDAbsence) {
  std::vector<DisplayInfo> liste(3);
  liste[0].id = 0;
  liste[1].id = 1;
  liste[1].width = 800;
  liste[2].id = 1;
  liste[2].width = 1024;
  EXPECT_EQ(boucle_video::trouverAffichage(liste, 1)->width, 1024);
  EXPECT_EQ(boucle_video::trouverAffichage(liste, 2), nullptr);
  EXPECT_EQ(boucle_video::trouverAffichage({}, 0), nullptr);
  EXPECT_EQ(boucle_video::ligneEcranAbsent(0xAB, 2, 3),
            "session 00000000000000ab: ecran 2 absent des 3 ecran(s) de la session — pas "
            "d'image, la session est close");
  EXPECT_EQ(boucle_video::ligneEcranAbsent(0xAB, 0, 0),
            "session 00000000000000ab: aucun ecran dans la liste de la session — pas d'image, la "
            "session est close");
  EXPECT_EQ(boucle_video::lignePremiereOuverture(1, 2000, false, false),
            "session 0000000000000001: premiere ouverture 2000 ms apres l'armement — formats NON "
            "annonces (h264), capacite de decodage NON annoncee (1080 lignes, 1920x1080 a 30 "
            "im/s)");
}

TEST(BoucleVideo, LignesDeReconstructionRepetees) {
  boucle_video::LignesReconstruction l;
  auto a = l.ligne(false, "ecran change", 1, 0, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a,
            "session: boucle video reconstruite — ecran change (ecran demande 1, capture 0) ; 0 "
            "reconstruction(s) tue(s) depuis la ligne precedente");
  EXPECT_FALSE(l.ligne(false, "ecran change", 1, 0, 9000));
  auto b = l.ligne(true, "image trop grosse", 1, 1, 9500);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b,
            "session: encodeur rouvert sur la capture en place — image trop grosse (ecran "
            "demande 1, capture 1) ; 1 reouverture(s) tue(s) depuis la ligne precedente");
  EXPECT_FALSE(l.ligne(true, "image trop grosse", 1, 1, 19499));
  EXPECT_TRUE(l.ligne(true, "image trop grosse", 1, 1, 19500));
}

TEST(BoucleVideo, LeChoixLitLeRegulateur) {
  RateController rc;
  std::lock_guard<std::mutex> g(rc.verrou());
  rc.definirAffichage(1920, 1080);
  rc.annoncerTelephone(1080, 1920ll * 1080 * 60);
  rc.definirRafraichissement(60000);
  const auto e = boucle_video::etatCadence(rc, false);
  EXPECT_EQ(e.largeur, 1920);
  EXPECT_EQ(e.hauteur, 1080);
  EXPECT_EQ(e.debitPixels, 1920ull * 1080 * 60);
  EXPECT_EQ(e.lignesTelephone, 1080);
  EXPECT_EQ(e.ips, rc.cadence());
  EXPECT_EQ(e.kbps, rc.debit());
  EXPECT_EQ(e.hauteurVoulue, rc.hauteurVoulue());
  // The session starts on the ladder's step 1, capped at 30 fps.
  EXPECT_EQ(e.cadenceMarche, 30);
  EXPECT_EQ(boucle_video::choisirCadence(e, {}).imagesParSeconde, 30);
  // Without the ladder's cap the chooser agrees with the controller's own
  // 60/30 rule for the same chain.
  auto sansMarche = e;
  sansMarche.cadenceMarche = 0;
  EXPECT_EQ(boucle_video::choisirCadence(sansMarche, {}).imagesParSeconde, rc.cadencePossible());
  const auto b = sortie_video::bornes(rc);
  EXPECT_EQ(b.hauteurVoulue, rc.hauteurVoulue());
  EXPECT_FALSE(sortie_video::imageRetenue(b));
}

}  // namespace

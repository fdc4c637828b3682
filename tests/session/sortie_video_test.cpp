/*
 * Checks how encoded pictures are recognised as key pictures, how their sizes are judged against a
 * per-picture cap, and what is recorded when they are handed over. The first tests call the
 * helpers directly, while the fixture Sortie drives the whole callback with a fake encoder, a fake
 * depot and a clock moved by hand. A picture goes from unite() through the callback to the depot,
 * and the outcome is read back from the shared policy, the cap watch, the statistics and the log
 * lines. Cap verdicts gather in the watch until lignesPlafond() or suivre() turns them into lines
 * and encoder decisions.
 */
#include "session/sortie_video.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encodeur.h"

namespace {

using agent::FormatVideo;
using sortie_video::EtatPlafond;

// Puts an Annex B start code before each unit; long4 adds the extra zero that makes every one of
// them four bytes long.
std::vector<std::uint8_t> nal(std::vector<std::vector<std::uint8_t>> unites, bool long4 = false) {
  std::vector<std::uint8_t> o;
  for (const auto& u : unites) {
    if (long4) o.push_back(0);
    o.insert(o.end(), {0, 0, 1});
    o.insert(o.end(), u.begin(), u.end());
  }
  return o;
}

TEST(SortieVideo, RepereLesImagesCles) {
  struct Cas {
    const char* nom;
    FormatVideo f;
    std::vector<std::uint8_t> octets;
    bool cle;
  };
  // The first slice decides. Parameter sets and SEI are passed over, so 0x67, 0x68, 0x65 (types 7,
  // 8, 5) is a key picture, while 0x41 (type 1) before an IDR slice settles it as ordinary. HEVC
  // types are written shifted by one because the header's lowest bit is not part of the type.
  const std::vector<Cas> cas = {
      {"sps pps idr", FormatVideo::h264, nal({{0x67, 1, 2}, {0x68, 3}, {0x65, 0x88}}), true},
      {"idr, code a quatre octets", FormatVideo::h264, nal({{0x65, 0x88}}, true), true},
      {"tranche 1 puis idr", FormatVideo::h264, nal({{0x41, 0x9A}, {0x65, 0x88}}), false},
      {"sei seul", FormatVideo::h264, nal({{0x06, 5}}), false},
      {"code de debut sans entete", FormatVideo::h264, {0, 0, 1}, false},
      {"vide", FormatVideo::h264, {}, false},
      {"vps sps pps cra", FormatVideo::h265,
       nal({{0x40, 1}, {0x42, 1}, {0x44, 1}, {21 << 1, 1}}), true},
      {"idr_w_radl", FormatVideo::h265, nal({{19 << 1, 1}}), true},
      {"trail puis idr", FormatVideo::h265, nal({{1 << 1, 1}, {19 << 1, 1}}), false},
      {"type 24 reserve", FormatVideo::h265, nal({{24 << 1, 1}}), false},
      // Bit 6 set: a type from 32 up (parameter sets, SEI), skipped.
      {"sei prefixe puis idr", FormatVideo::h265, nal({{39 << 1, 1}, {20 << 1, 1}}), true},
  };
  for (const auto& c : cas)
    EXPECT_EQ(sortie_video::estImageCle(c.f, c.octets.data(), c.octets.size()), c.cle) << c.nom;
  // A null pointer must give false even though the length claims ten bytes.
  EXPECT_FALSE(sortie_video::estImageCle(FormatVideo::h264, nullptr, 10));
  // Agrees with the fake encoder's units.
  for (auto f : {FormatVideo::h264, FormatVideo::h265})
    for (bool cle : {false, true}) {
      auto u = test::uniteAnnexB(f, cle, 7, 900);
      EXPECT_EQ(sortie_video::estImageCle(f, u.data(), u.size()), cle);
    }
}

// Builds a watch already opened with an active cap of the given number of bytes, and with that cap
// noted as the one in force. sure says that the unit is known for certain, which rules out the
// reading in bytes.
sortie_video::SuiviPlafond plafondDe(std::uint64_t octets, plafond_image::Unite u,
                                     bool sure = false) {
  sortie_video::SuiviPlafond s;
  plafond_image::Plafond p;
  p.actif = true;
  p.unite = u;
  p.uniteSure = sure;
  p.valeur = octets;
  s.ouvrir(p);
  s.noterPlafond(octets);
  return s;
}

TEST(SortieVideo, SuiviDuPlafondParImage) {
  using plafond_image::Unite;
  using V = plafond_image::Verdict;
  struct Cas {
    Unite unite;
    bool sure;
    std::uint64_t taille;
    EtatPlafond etat;
    // Verdicts expected after a single picture; limite is looked at only when there is one.
    int verdicts;
    std::uint64_t limite;
  };
  // With a cap of 10000 the tolerance is a quarter, so 12500 passes and 12501 does not. An encoder
  // that took a number of bits for bytes would allow eight times as much, 80000, and with the same
  // quarter 100000: up to there an unsure cap in bits counts as read in bytes, and beyond it as
  // not held. A cap in bytes, or one whose unit is sure, has no such second range.
  for (const Cas& c : {Cas{Unite::bits, false, 12500, EtatPlafond::mesure, 0, 0},
                       Cas{Unite::bits, false, 12501, EtatPlafond::luEnOctets, 1, 12500},
                       Cas{Unite::bits, false, 100000, EtatPlafond::luEnOctets, 1, 12500},
                       Cas{Unite::bits, false, 100001, EtatPlafond::nonTenu, 1, 100000},
                       Cas{Unite::octets, false, 12501, EtatPlafond::nonTenu, 1, 12500},
                       Cas{Unite::bits, true, 12501, EtatPlafond::nonTenu, 1, 12500}}) {
    auto s = plafondDe(10000, c.unite, c.sure);
    s.mesurer(c.taille, false);
    EXPECT_EQ(s.etat, c.etat) << c.taille;
    ASSERT_EQ(s.nombre, c.verdicts) << c.taille;
    if (c.verdicts) {
      EXPECT_EQ(s.verdicts[0].limite, c.limite) << c.taille;
    }
  }
  // Read in bytes, then above ten times the cap: not held.
  auto s = plafondDe(10000, Unite::bits);
  s.mesurer(20000, false);
  // Still within the range read in bytes, so no second verdict is added: the next one, at 100001,
  // is number two.
  s.mesurer(90000, false);
  EXPECT_EQ(s.etat, EtatPlafond::luEnOctets);
  s.mesurer(100001, true);
  EXPECT_EQ(s.etat, EtatPlafond::nonTenu);
  ASSERT_EQ(s.nombre, 2);
  EXPECT_EQ(s.verdicts[1].genre, V::nonTenu);
  EXPECT_EQ(s.verdicts[0].limiteHaute, 100000u);
  s.mesurer(1u << 30, true);  // stopped until the next opening
  EXPECT_EQ(s.nombre, 2);
  // Held after 10 images including a key picture; the largest of the last 4
  // caps is the one that counts.
  auto t = plafondDe(10000, Unite::bits);
  // If this later cap counted alone, the limit would be 5000 and the pictures of 11000 bytes would
  // break it. The 10000 noted before keeps the limit at 12500.
  t.noterPlafond(4000);
  // Nine pictures within the limit are one short of a verdict; the tenth, a key picture, brings
  // it.
  for (int i = 0; i < 9; ++i) t.mesurer(11000, false);
  EXPECT_EQ(t.etat, EtatPlafond::mesure);
  t.mesurer(12000, true);
  EXPECT_EQ(t.etat, EtatPlafond::tenu);
  ASSERT_EQ(t.nombre, 1);
  EXPECT_EQ(t.verdicts[0].genre, V::tenu);
  EXPECT_EQ(t.verdicts[0].plusGrosse, 12000u);
  EXPECT_TRUE(t.bloqueAllegement());
  // No cap in force: nothing is watched.
  sortie_video::SuiviPlafond aucun;
  // A default cap is not active, so neither the noted cap nor a huge picture may change the state
  // or the picture count.
  aucun.ouvrir({});
  aucun.noterPlafond(100);
  aucun.mesurer(1000000, true);
  EXPECT_EQ(aucun.etat, EtatPlafond::aucun);
  EXPECT_EQ(aucun.images, 0);
}

// Fixed answers for the policy: a stream that is never broken, no resend on record, and a
// key-picture size handed back unchanged, so that nothing here alters what the tests measure.
struct EnvFaux : images_cles::Environnement {
  bool fluxRompu() override { return false; }
  std::int64_t plafondDepart() override { return 0; }
  std::int32_t debitKbps() override { return 3000; }
  std::int64_t dernierRenvoiMs(std::uint32_t) override { return -1; }
  std::int64_t cleNonRemise(std::int64_t d) override { return d; }
};

TEST(SortieVideo, LignesDesVerdictsDuPlafond) {
  test::FakeEncodeur enc;
  EnvFaux env;
  std::vector<std::string> lignes;
  images_cles::Politique p(env, [&](const std::string& l) { lignes.push_back(l); });
  auto s = plafondDe(10000, plafond_image::Unite::bits);
  // The fake encoder will accept the cap being set again in mid-stream, which is what lets the
  // watch restart in bytes instead of ending on its verdict.
  enc.reposerPlafondAccepte = true;
  s.mesurer(20000, true);
  sortie_video::lignesPlafond(s, enc, p);
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0],
            "plafond par image : lu en octets — image cle de 20000 octets, au-dessus de 12500 et "
            "sous 100000 ; repose en octets en cours de flux, le constat recommence");
  EXPECT_EQ(s.etat, EtatPlafond::mesure);
  EXPECT_EQ(s.unite, plafond_image::Unite::octets);
  // The 10000 bytes had been given as 80000 bits. The encoder reads that number as bytes, so the
  // watch goes on with 80000 bytes, and its next limit is 1.25 times that, 100000.
  EXPECT_EQ(s.plafonds[0], 80000u);
  // The verdicts are used up once their lines are written; a second call would have nothing to
  // repeat.
  EXPECT_EQ(s.nombre, 0);
  ASSERT_EQ(enc.verdicts.size(), 1u);
  // Now in bytes: above 1.25 x the cap is not held.
  s.mesurer(100001, false);
  // The 30500 milliseconds come out as 31 s in the line, not cut down to 30.
  enc.decisionPlafond = {false, false, 30500};
  sortie_video::lignesPlafond(s, enc, p);
  EXPECT_EQ(lignes.back(),
            "plafond par image : non tenu en octets — image ordinaire de 100001 octets au-dessus "
            "de 100000 ; l'image de reprise s'allege ; plafond retire 31 s");
  // A held cap already on record logs nothing.
  plafond_image::Plafond deja{true, plafond_image::Unite::bits, false, 10000, true};
  // Opening again clears the verdict that the cap was not held, so ten small pictures are enough
  // to reach a new one.
  s.ouvrir(deja);
  s.noterPlafond(10000);
  for (int i = 0; i < 10; ++i) s.mesurer(100, i == 0);
  ASSERT_EQ(s.nombre, 1);
  // The count of lines must stay as it is, yet the encoder is still told that the cap was held.
  const auto avant = lignes.size();
  sortie_video::lignesPlafond(s, enc, p);
  EXPECT_EQ(lignes.size(), avant);
  EXPECT_EQ(enc.verdicts.back(), plafond_image::Verdict::tenu);
}

TEST(SortieVideo, HauteurPourLeDebitDePixels) {
  // 1920 x 1080 at 30 fps: 62208000 pixels/s exactly.
  EXPECT_EQ(sortie_video::hauteurPourDebit(1920, 1080, 62208000), 1080);
  // One pixel per second too few for 1080 lines. 1079 would fit, but heights are kept even, hence
  // 1078.
  EXPECT_EQ(sortie_video::hauteurPourDebit(1920, 1080, 62207999), 1078);
  // A rate of zero still gives the smallest even height, not zero.
  EXPECT_EQ(sortie_video::hauteurPourDebit(1920, 1080, 0), 2);
  // The product needs 64 bits: 100000 lines of an 8K-wide ratio.
  EXPECT_EQ(sortie_video::hauteurPourDebit(7680, 4320, ~std::uint64_t{0}), 100000);
  // A source height of zero must not end in a division by zero; only the evenness of the result is
  // required.
  EXPECT_EQ(sortie_video::hauteurPourDebit(3840, 0, 3840ull * 2160 * 30) % 2, 0);
}

TEST(SortieVideo, DrapeauDImageRetenue) {
  sortie_video::Bornes b;
  b.largeur = 1920;
  b.hauteur = 1080;
  // Enough for 1080 lines at 60 pictures per second, so anything less is a choice and not a limit
  // of the encoder.
  b.debitPixels = 1920ull * 1080 * 60;
  b.hauteurVoulue = 1080;
  EXPECT_FALSE(sortie_video::imageRetenue(b));
  b.hauteurVoulue = 720;
  EXPECT_TRUE(sortie_video::imageRetenue(b));
  b.lignesTelephone = 720;  // the phone is what holds it: not the regulation
  EXPECT_FALSE(sortie_video::imageRetenue(b));
  // The phone's limit is put out of the way, so that the cases below turn on the picture rate
  // alone.
  b.lignesTelephone = 100000;
  b.hauteurVoulue = 1080;
  b.reseauHorsMarche0 = true;
  b.cadenceMarche = 30;
  EXPECT_TRUE(sortie_video::imageRetenue(b));  // 60 was possible
  // In thousandths of a hertz. With 60 out of the screen's reach, a rate of 30 is no longer the
  // network's doing.
  b.rafraichissementMhz = 50000;
  EXPECT_FALSE(sortie_video::imageRetenue(b));  // the screen only shows 50
  // Zero must not be taken for a screen too slow to show 30.
  b.rafraichissementMhz = 0;
  b.cadenceMarche = 20;
  // This rate allows 30 pictures per second at 1080 lines, so 20 counts as held back and 30 does
  // not.
  b.debitPixels = 1920ull * 1080 * 30;  // 60 does not fit
  EXPECT_TRUE(sortie_video::imageRetenue(b));
  b.cadenceMarche = 30;
  EXPECT_FALSE(sortie_video::imageRetenue(b));
}

// --- The callback ---------------------------------------------------------------

struct HorlogeManuelle : port::Horloge {
  // Stands still between two calls of avancer(), so the tests can compare times exactly.
  port::Instant t{};
  port::Instant maintenant() const override { return t; }
  void avancer(std::chrono::milliseconds d) { t += d; }
};

// Records what the callback hands over and numbers the accepted images from 1. With refuser set it
// returns 0, uses up no number and reports the image as too large.
struct DepotFaux : sortie_video::Depot {
  std::uint32_t prochain = 1;
  bool refuser = false;
  bool tropGrosse = false;
  bool confirme = true;
  struct Appel {
    std::size_t taille;
    bool cle;
    std::uint32_t marque;
  };
  std::vector<Appel> appels;
  std::uint32_t deposerImage(const std::uint8_t*, std::size_t n, bool, bool cle,
                             std::uint32_t marque, bool) override {
    appels.push_back({n, cle, marque});
    tropGrosse = refuser;
    return refuser ? 0 : prochain++;
  }
  bool refuseeTropGrosse() override { return tropGrosse; }
  // The balance is the same whatever was handed over. Its 6000 bytes differ on purpose from the
  // sizes the tests pass in, so a check shows which of the two sources a figure came from.
  seau_jetons::Bilan bilan() override { return {false, 5, 6000, 0, 1200, 500000}; }
  std::int64_t debitDepart() override { return 400000; }
  bool retenue() override { return false; }
  bool telephoneConfirme() override { return confirme; }
  std::int32_t hauteurOuverte() override { return 720; }
};

// Wires the real policy and callback to the fakes. Members are built in the order they are
// declared, so the callback, which is given the policy, the watch, the depot and the clock, has to
// stay last.
class Sortie : public ::testing::Test {
 protected:
  Sortie()
      : p(env, [this](const std::string& l) { lignes.push_back(l); }),
        sortie(p, plafond, depot, horloge) {
    p.encodeur(&enc);
    // Starts well away from zero, so that times a little before now are still positive.
    horloge.avancer(std::chrono::milliseconds(100000));
  }
  // Passes one picture of n bytes, in the fake encoder's format, through the callback.
  void unite(bool cle, agent::InfoSortie info = {}, std::size_t n = 900) {
    auto u = test::uniteAnnexB(enc.format(), cle, n, n);
    sortie(u.data(), u.size(), info);
  }
  test::FakeEncodeur enc;
  EnvFaux env;
  std::vector<std::string> lignes;
  images_cles::Politique p;
  sortie_video::SuiviPlafond plafond;
  DepotFaux depot;
  HorlogeManuelle horloge;
  sortie_video::Sortie sortie;
};

TEST_F(Sortie, TientLesRegistresDesImagesRemises) {
  agent::InfoSortie ordre;
  ordre.reponseALOrdre = true;
  ordre.horodatage = 11;
  unite(true, ordre, 5000);
  unite(false, {}, 700);
  ASSERT_EQ(depot.appels.size(), 2u);
  EXPECT_TRUE(depot.appels[0].cle);
  // The image numbers come from the depot, so the second picture is number 2.
  EXPECT_EQ(p.reparation.derniereRemise, 2u);
  EXPECT_EQ(p.reparation.anneau[1].horodatage, 11u);
  EXPECT_EQ(p.reparation.cle.image, 1u);
  EXPECT_EQ(p.reparation.cle.debit, 400000);
  EXPECT_EQ(p.suivi.nombreBilans, 1);
  EXPECT_TRUE(p.suivi.bilans[0].reponseALOrdre);
  // The balance's bytes come from the depot, whereas plusGrosseCle below is the size of the
  // picture itself, 5000.
  EXPECT_EQ(p.suivi.bilans[0].octets, 6000u);
  EXPECT_TRUE(p.suivi.derniere.vue && p.suivi.derniere.cle && p.suivi.derniere.remise);
  EXPECT_EQ(sortie.stats.plusGrosseCle, 5000u);
  EXPECT_EQ(sortie.stats.plusGrosseOrdinaire, 700u);
  EXPECT_EQ(sortie.stats.octetsCles, 6000u);
  // Five key images before a follow-up: four balances, one extra.
  for (int i = 0; i < 4; ++i) unite(true);
  EXPECT_EQ(p.suivi.nombreBilans, 4);
  EXPECT_EQ(p.suivi.clesEnTrop, 1u);
}

TEST_F(Sortie, MarqueDeReparationEtFinDeLaReprise) {
  // Uses up numbers 1 to 5, so the picture that ends the recovery is number 6.
  for (int i = 0; i < 5; ++i) unite(i == 0);
  // Clears the balance left by the key picture, so that it plays no part in the repair that
  // follows.
  p.suivi.nombreBilans = 0;
  p.reparation.demandee = true;
  // Image 4 was lost and 3 is the last good one; the recovery by invalidation is already open and
  // its pictures have to carry mark 3.
  p.reparation.premierePerdue = 4;
  p.reparation.derniereBonne = 3;
  p.reparation.enCours = true;
  p.reparation.genre = images_cles::GenreReprise::invalidation;
  p.reparation.marque = 3;
  // Times are in microseconds. The clock stands at 100000 ms, the notice came 40 ms earlier and
  // the decision 20 ms earlier, so the line reads 20 ms to the decision and, after the 5 ms added
  // below, 45 ms to the first picture.
  p.rapport = {true, 100000 * 1000 - 40000, 100000 * 1000 - 20000, "invalidation", 0, 3000};
  horloge.avancer(std::chrono::milliseconds(5));
  agent::InfoSortie apres;
  apres.apresInvalidation = true;
  apres.quantificateur = 70000;
  unite(false, apres, 1300);
  EXPECT_EQ(depot.appels.back().marque, 3u);
  EXPECT_FALSE(p.reparation.enCours);
  EXPECT_FALSE(p.reparation.demandee);
  EXPECT_EQ(p.reparation.reparees[0], 1u);
  EXPECT_EQ(p.reparation.reprise.image, 6u);
  EXPECT_FALSE(p.rapport.ouvert);
  ASSERT_FALSE(lignes.empty());
  EXPECT_EQ(lignes.back(),
            "reparation (invalidation) : decision 20 ms apres l'avis, capture rouverte en 0 ms, "
            "encodeur ouvert en 3 ms, premiere image sortie 45 ms apres l'avis (1300 octets, "
            "ordinaire, a l'heure, quantificateur 0x11170), derniere tranche partie 45 ms apres "
            "l'avis");
  // A key image answers a repair of another kind: counted as by another image.
  p.reparation.demandee = true;
  p.reparation.premierePerdue = 6;
  p.reparation.derniereBonne = 5;
  p.reparation.enCours = true;
  // The recovery waits for a long-term reference, but a key picture arrives first: it repairs the
  // stream just as well, carries no mark and is counted apart.
  p.reparation.genre = images_cles::GenreReprise::referenceLongue;
  unite(true);
  EXPECT_EQ(depot.appels.back().marque, 0u);
  EXPECT_EQ(p.reparation.parUneAutre, 1u);
  // A long-term recovery the encoder could not hold ends unheld.
  p.reparation.enCours = true;
  agent::InfoSortie nonTenue;
  nonTenue.repriseNonTenue = true;
  unite(false, nonTenue);
  EXPECT_FALSE(p.reparation.enCours);
  EXPECT_EQ(p.reparation.nonTenues, 1u);
}

TEST_F(Sortie, ImageTropGrossePourLeTelephone) {
  depot.refuser = true;
  // One byte more than 873 full slices of 1200 bytes, so it would take 874.
  unite(false, {}, 1200 * 873 + 1);
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0],
            "image ordinaire trop grosse pour le telephone : 1047601 octets, 874 tranches (au "
            "plus 873) en 720 lignes — non emise, flux rompu jusqu'a la prochaine image cle");
  // Since the image never left, the record of images handed over no longer describes what the
  // phone has.
  EXPECT_FALSE(p.reparation.valide);
}

TEST_F(Sortie, CleNonConfirmeeEtVeilleDuDebit) {
  depot.confirme = false;
  // The watch covers the next two pictures. The first is a key picture nobody ordered and is
  // counted; the third falls outside.
  p.veilleDebit = 2;
  unite(true);   // spontaneous key picture inside the watch
  unite(false);
  unite(true);   // after the watch
  EXPECT_EQ(sortie.stats.clesDansVeille, 1u);
  EXPECT_EQ(p.veilleDebit, 0);
  EXPECT_EQ(p.telephone.cles, 2);
  EXPECT_EQ(p.telephone.image, 3u);
  for (int i = 0; i < 5; ++i) unite(true);
  // Seven unconfirmed key pictures have gone by, but the count stops at 4.
  EXPECT_EQ(p.telephone.cles, 4);
}

TEST_F(Sortie, LeTempsNonConfirmeCommenceALaPremiereImageCle) {
  depot.confirme = false;
  unite(true);
  const std::int64_t premiere = p.telephone.depuisMs;
  EXPECT_GT(premiere, 0);
  // Later key images (the recovery ones) do not restart it; each is still
  // noted as the last one handed over.
  for (int i = 0; i < 3; ++i) {
    // Three rounds of 900 ms, which gives the 2700 ms below.
    horloge.avancer(std::chrono::milliseconds(900));
    unite(false);
    unite(true);
  }
  EXPECT_EQ(p.telephone.depuisMs, premiere);
  EXPECT_EQ(p.telephone.quandMs, premiere + 2700);
  // Confirmation clears it; the next unconfirmed key image starts it again.
  p.telephoneConfirme();
  EXPECT_EQ(p.telephone.depuisMs, -1);
  horloge.avancer(std::chrono::milliseconds(100));
  unite(true);
  EXPECT_EQ(p.telephone.depuisMs, premiere + 2800);
}

TEST_F(Sortie, LeSuiviPasseParLesLignesDuPlafond) {
  // A cap of 1000 bytes tolerates 1250, so the picture of 5000 is bound to give a verdict.
  plafond = plafondDe(1000, plafond_image::Unite::octets);
  // Opens the order that the next picture answers; without it there would be no line for the key
  // picture.
  p.ouverture(7, RaisonImageCle::nouvelEncodeur, 100000);
  agent::InfoSortie ordre;
  ordre.reponseALOrdre = true;
  unite(true, ordre, 5000);
  // Writes the cap's line before the order's; the checks by index rely on that sequence.
  sortie.suivre(true, false);
  ASSERT_EQ(lignes.size(), 2u);
  EXPECT_EQ(lignes[0].rfind("plafond par image : non tenu en octets", 0), 0u);
  EXPECT_EQ(lignes[1].rfind("image cle (nouvel encodeur) : 6000 octets", 0), 0u);
  EXPECT_EQ(p.suivi.etat, images_cles::EtatOrdre::repos);
}

}  // namespace

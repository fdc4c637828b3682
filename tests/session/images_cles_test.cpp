/*
 * Drives images_cles::Politique, which decides when the encoder is ordered to make a key image,
 * when it is reopened instead and when a lost image is repaired another way. Times are passed in
 * as plain numbers, so windows and delays are tested to the millisecond without waiting. A request
 * enters through calls such as demander, pertes or telephoneNonConfirme and sits in demandes,
 * while suivi.etat tracks the order given to the encoder. The fixture's sortie plays the encoder's
 * answer and calls suivre, which settles the order and writes the log lines kept in lignes. Tests
 * often set these public fields by hand to begin from a chosen state.
 */
#include "session/images_cles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encodeur.h"

namespace {

using images_cles::EtatOrdre;
using R = RaisonImageCle;

// Holds the answers the policy asks of its surroundings; tests change the fields between calls.
// Rates such as depart are in bytes per second, unlike kbps: a depart of 250000 appears in the log
// as 2000 kbit/s.
struct EnvFaux : images_cles::Environnement {
  bool rompu = false;
  std::int64_t depart = 0;
  std::int32_t kbps = 4000;
  std::int64_t renvoi = -1;
  std::vector<std::int64_t> nonRemises;
  bool fluxRompu() override { return rompu; }
  std::int64_t plafondDepart() override { return depart; }
  std::int32_t debitKbps() override { return kbps; }
  std::int64_t dernierRenvoiMs(std::uint32_t) override { return renvoi; }
  // Returns half the given rate so that the lowered cap is recognisable in the log, and records
  // the call so that tests can check that one lost key image lowers it once.
  std::int64_t cleNonRemise(std::int64_t debit) override {
    nonRemises.push_back(debit);
    return debit / 2;
  }
};

// Each fixture takes its own adapter identity: the chain memory is the
// process's, shared by every test of this binary.
std::uint64_t luidNeuf() {
  static std::uint64_t n = 0x7000;
  return ++n;
}

class Politique : public ::testing::Test {
 protected:
  // p is declared after enc, env and lignes, so they exist when it is built and are destroyed
  // after it. The log function appends to lignes, which tests read as exact text.
  explicit Politique(test::FakeEncodeur::Reglages r = {})
      : enc(r), p(env, [this](const std::string& l) { lignes.push_back(l); }) {
    p.encodeur(&enc);
    luid = luidNeuf();
  }

  // What the output callback notes for one unit answering an order, then
  // the follow-up (a handed key picture adds a balance).
  void sortie(bool cle, bool reponse, std::int64_t t, bool remise = true) {
    // Only a key image that was handed over leaves a balance. One made but not delivered is still
    // reported through derniere when it answers an order.
    if (cle && remise) {
      seau_jetons::Bilan b;
      b.reponseALOrdre = reponse;
      b.octets = 4000;
      b.datagrammes = 4;
      // 125000 bytes per second, which the log lines show as 1000 kbit/s.
      b.debit = 125000;
      p.suivi.bilans[static_cast<std::size_t>(p.suivi.nombreBilans)] = b;
      p.suivi.nombreBilans += 1;
    }
    if (reponse) p.suivi.derniere = {true, cle, remise};
    // The first argument says that a picture was submitted. The second marks a re-encoded copy of
    // the screen, which matters for refinement, and is false for these ordinary pictures.
    p.suivre(true, false, t);
  }
  // Opens and serves the opening's key image at t.
  void ouvrirEtServir(std::int64_t t) {
    // The opening itself leaves a key image pending, so it has to be answered before a test can
    // start from rest. Serving it also starts the window that holds back light reasons, at time t.
    p.ouverture(luid, R::nouvelEncodeur, t);
    sortie(true, true, t);
  }
  // Matches the beginning of a line, so tests need not repeat the figures that follow.
  bool aLigne(const std::string& debut) const {
    for (const auto& l : lignes)
      if (l.rfind(debut, 0) == 0) return true;
    return false;
  }

  test::FakeEncodeur enc;
  EnvFaux env;
  std::vector<std::string> lignes;
  images_cles::Politique p;
  std::uint64_t luid = 0;
};

// The optional second argument says what became of the reduced budget and changes the text.
// Numbers outside the known reasons give "?" instead of reading past a table, as 11 and 255 check.
TEST(ImagesCles, TextesDesRaisons) {
  using images_cles::Allegement;
  using images_cles::texteRaison;
  EXPECT_STREQ(texteRaison(0), "sans demande");
  EXPECT_STREQ(texteRaison(7), "cles renouvelees");
  EXPECT_STREQ(texteRaison(10, Allegement::allegee), "image perdue, image cle allegee");
  EXPECT_STREQ(texteRaison(10, Allegement::refusee),
               "image perdue, budget entier (allegement refuse)");
  EXPECT_STREQ(texteRaison(8, Allegement::borneeParLePlafond),
               "image trop grosse refusee, budget entier borne par le plafond par image");
  EXPECT_STREQ(texteRaison(11), "?");
  EXPECT_STREQ(texteRaison(255), "?");
}

// The repair waits fit twice the round trip with a floor of 60 ms: 50 gives 100, while 10 gives
// 60. A round trip of 0 gives 150. The confirmation wait is one and a half round trips, but not
// below 500 ms.
TEST(ImagesCles, AttentesSelonLeRtt) {
  using images_cles::Politique;
  EXPECT_EQ(Politique::attenteReparation(0), 150);
  EXPECT_EQ(Politique::attenteReparation(10), 60);
  EXPECT_EQ(Politique::attenteReparation(50), 100);
  EXPECT_EQ(Politique::attenteReparation(200), 400);
  EXPECT_EQ(Politique::attenteConfirmation(0), 500);
  EXPECT_EQ(Politique::attenteConfirmation(333), 500);  // 999: not above 1001
  EXPECT_EQ(Politique::attenteConfirmation(334), 501);  // 1002 / 2
  EXPECT_EQ(Politique::attenteConfirmation(1000), 1500);
}

TEST_F(Politique, LaFenetreRetientLesRaisonsLegeresSeulement) {
  ouvrirEtServir(1000);
  EXPECT_EQ(p.demandes.servies, 1u);
  EXPECT_FALSE(p.demandes.enAttente);
  // The encoder's count is taken here as a baseline, so the checks below measure the orders caused
  // by each request and not those of the opening.
  const int ordres = enc.ordresIdr;
  // 200 ms after the served key image, the window is still open, so a light reason is counted in
  // retenues and sends nothing. A new definition at the same instant goes through, because the
  // picture cannot wait.
  EXPECT_FALSE(p.demander(R::ecranRedemande, 1200));
  EXPECT_EQ(p.demandes.retenues[1], 1u);
  EXPECT_EQ(enc.ordresIdr, ordres);
  EXPECT_TRUE(p.demander(R::nouvelleDefinition, 1200));
  EXPECT_EQ(p.demandes.acceptees[5], 1u);
  EXPECT_EQ(enc.ordresIdr, ordres + 1);
  EXPECT_EQ(p.suivi.etat, EtatOrdre::ordonne);
  // Something pending: a light reason is accepted but does not replace it.
  EXPECT_TRUE(p.demander(R::ecranRedemande, 1250));
  EXPECT_EQ(p.demandes.raison, R::nouvelleDefinition);
  EXPECT_EQ(enc.ordresIdr, ordres + 1);  // one order in flight is enough
}

// With the window started at 5000, a time of 4000 would give a negative age and could hold
// requests back for too long. The start is moved to 4000 instead, so 4499 is 499 ms in and still
// held, and 4500 is 500 ms in and accepted.
TEST_F(Politique, LaFenetreSeRouvreQuandLHorlogeRecule) {
  ouvrirEtServir(5000);
  EXPECT_FALSE(p.demander(R::ecranRedemande, 4000));  // clock went back: start is now
  EXPECT_FALSE(p.demander(R::ecranRedemande, 4499));
  EXPECT_TRUE(p.demander(R::ecranRedemande, 4500));
}

TEST_F(Politique, RemplacementDesRaisonsEnAttente) {
  struct Cas {
    R enAttente, nouvelle, attendue;
  };
  // A heavy reason replaces a pending light one, as imageTropGrosse does with raffinement. Between
  // two of the same weight the first stays: nouvelleCadence is kept over nouvelleDefinition, and
  // ecranRedemande over imagePerdue.
  for (const Cas& c : {Cas{R::telephoneNonConfirme, R::clesRenouvelees, R::clesRenouvelees},
                       Cas{R::nouvelleCadence, R::imagePerdue, R::nouvelleCadence},
                       Cas{R::raffinement, R::imageTropGrosse, R::imageTropGrosse},
                       Cas{R::nouvelleCadence, R::nouvelleDefinition, R::nouvelleCadence},
                       Cas{R::ecranRedemande, R::imagePerdue, R::ecranRedemande}}) {
    // Clearing both fields lets the first request of each row be accepted as a new one,
    // independent of the row before.
    p.demandes.enAttente = false;
    p.demandes.fenetreActive = false;
    ASSERT_TRUE(p.demander(c.enAttente, 0));
    ASSERT_TRUE(p.demander(c.nouvelle, 0));
    EXPECT_EQ(p.demandes.raison, c.attendue)
        << int(c.enAttente) << " puis " << int(c.nouvelle);
  }
}

TEST_F(Politique, UneCleServieSeJournaliseAvecSaRaison) {
  // Gives the 2000 kbit/s cap of the expected line: 250000 x 8 / 1000. The 1000 comes from the
  // balance's 125000, and "pour 4000" from the environment's kbps.
  env.depart = 250000;
  ouvrirEtServir(0);
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0],
            "image cle (nouvel encodeur) : 4000 octets, 4 datagramme(s), 0 abandonne(s), etalee "
            "en 0 us a 1000 kbit/s pour 4000, plafond 2000 kbit/s");
  EXPECT_EQ(p.suivi.etat, EtatOrdre::repos);
  EXPECT_EQ(p.suivi.verdict, images_cles::VerdictOrdre::rien);  // an opening proves nothing
  // A key picture nobody asked for, then an order carried and answered late.
  lignes.clear();
  env.depart = 0;
  sortie(true, false, 2000);
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_NE(lignes[0].find("image cle (sans demande), faite par l'encodeur de lui-meme :"),
            std::string::npos);
  ASSERT_TRUE(p.demander(R::ecranRedemande, 3000));
  // A picture was submitted but nothing came out, so the order goes from ordonne to porte. That
  // intermediate step is what makes the answer at 3033 a late output in the log.
  p.suivre(true, false, 3000);  // carried, no output yet
  EXPECT_EQ(p.suivi.etat, EtatOrdre::porte);
  sortie(true, true, 3033);
  EXPECT_NE(lignes.back().find("image cle (ecran redemande), sortie en retard :"),
            std::string::npos);
  EXPECT_EQ(p.suivi.etat, EtatOrdre::repos);
  EXPECT_EQ(p.suivi.verdict, images_cles::VerdictOrdre::rien);  // consumed by retenir
}

TEST_F(Politique, TroisOrdresIgnoresMarquentLaChaineEtLaMemoire) {
  // The fake encoder now accepts orders without making key images, the behaviour this test needs
  // the policy to detect.
  enc.ignorerIdr = true;
  ouvrirEtServir(0);
  std::int64_t t = 1000;
  for (int i = 0; i < 3; ++i, t += 1000) {
    ASSERT_TRUE(p.demander(R::ecranRedemande, t));
    ASSERT_EQ(p.suivi.etat, EtatOrdre::ordonne) << i;
    // An ordinary picture in answer to an order counts as one ignored order. The first two leave
    // the order sent again; the third marks the chain and switches to reopening the encoder.
    sortie(false, true, t);  // the answer is an ordinary picture; the order is sent again
    if (i < 2) {
      EXPECT_EQ(p.suivi.etat, EtatOrdre::ordonne) << i;
      p.demandes.enAttente = false;  // drop it so the next round starts clean
      p.suivi.etat = EtatOrdre::repos;
    }
  }
  EXPECT_EQ(p.suivi.ordresOrdinaires, 3u);
  EXPECT_TRUE(p.suivi.ignoreOrdre);
  EXPECT_EQ(p.suivi.etat, EtatOrdre::reouverture);
  EXPECT_TRUE(p.reouvrir);
  EXPECT_EQ(p.suivi.reouvertures, 1u);
  EXPECT_TRUE(aLigne("session: la chaine nvenc en h264 n'honore pas l'ordre d'image cle — "
                     "constat retenu 60 s : l'encodeur sera rouvert a chaque demande d'image cle"));
  {
    // The memory is shared by the process, so its mutex is taken here. The enclosing block
    // releases it before ouverture is called, which consults the same memory.
    auto& c = images_cles::constatsDesChaines();
    std::lock_guard<std::mutex> v(c.mutex);
    // The finding was made at 3000 and lasts 60000 ms, and t has moved on to 4000 at the end of
    // the loop, so 59000 ms remain.
    EXPECT_EQ(images_cles::restantRetenu(c.memoire, luid, p.suivi.chaineFormat, t), 60000 - 1000);
  }
  // A reopening finds the entry held and logs it once per run of openings.
  lignes.clear();
  // Two openings in a row, 10 ms apart, must give one log line. The mark survives the new encoder
  // because it comes from the retained finding for this adapter and format, while the request to
  // reopen is cleared.
  p.ouverture(luid, R::nouvelEncodeur, t);
  p.ouverture(luid, R::nouvelEncodeur, t + 10);
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0],
            "session: la chaine nvenc en h264 n'honore pas l'ordre d'image cle, constat retenu "
            "encore 59 s — l'encodeur sera rouvert a chaque demande d'image cle");
  EXPECT_TRUE(p.suivi.ignoreOrdre);
  EXPECT_FALSE(p.reouvrir);
  EXPECT_EQ(p.suivi.etat, EtatOrdre::ordonne);
}

TEST_F(Politique, UneOuvertureSansCleRameneLOrdreAForcerIdr) {
  p.suivi.ignoreOrdre = true;
  // Makes the first picture of a new encoder an ordinary one. Reopening then brings no key image,
  // so choosing it again would repeat the same failure.
  enc.premiereSortieOrdinaire = true;
  p.ouverture(luid, R::nouvelEncodeur, 0);
  sortie(false, true, 0);  // the opening's answer is an ordinary picture
  EXPECT_TRUE(p.suivi.ouvertureSansCle);
  // Pending (4) and a chain that ignores the order, but reopening cannot help:
  // the order is sent again.
  EXPECT_EQ(p.suivi.etat, EtatOrdre::ordonne);
  EXPECT_FALSE(p.reouvrir);
  // The opening sends no explicit order, so this single one is the order sent after the ordinary
  // first picture.
  EXPECT_EQ(enc.ordresIdr, 1);
  // Another identity forgets it.
  p.ouverture(luid + 1000, R::nouvelEncodeur, 10);
  EXPECT_FALSE(p.suivi.ouvertureSansCle);
}

TEST_F(Politique, UnOrdrePorteJamaisReponduEstCompteNonVu) {
  ouvrirEtServir(0);
  ASSERT_TRUE(p.demander(R::ecranRedemande, 1000));
  p.suivre(true, false, 1000);
  ASSERT_EQ(p.suivi.etat, EtatOrdre::porte);
  // The old encoder carried an order and is replaced before answering. No answer can come any
  // more, so the order is counted in nonVues instead of being left open, and the opening starts
  // its own request.
  p.ouverture(luid, R::nouvelleDefinition, 1100);
  EXPECT_EQ(p.suivi.nonVues, 1u);
  EXPECT_TRUE(p.suivi.nouvelEncodeur);
  EXPECT_EQ(p.demandes.raison, R::nouvelleDefinition);  // heavy replaces light
}

TEST(ImagesClesMemoire, RetenirDoubleApresEcheanceEtPlafonne) {
  images_cles::Memoire m;
  images_cles::Suivi<seau_jetons::Bilan> s;
  s.luid = 42;
  s.chaineFormat = images_cles::chaineEtFormat(agent::ChaineEncodage::materiel,
                                               agent::FormatVideo::h265);
  // retenir consumes the verdict and resets it to rien, so the finding has to be set again before
  // each call.
  auto constat = [&](std::int64_t t) {
    s.verdict = images_cles::VerdictOrdre::ignore;
    return images_cles::retenir(s, m, t);
  };
  EXPECT_EQ(constat(0), 60000);
  EXPECT_EQ(s.verdict, images_cles::VerdictOrdre::rien);
  EXPECT_EQ(constat(30000), 60000);  // still held: same hold, renewed
  // A finding repeated at 30000, inside the hold, keeps the length of 60000 and moves the end to
  // 30000 + 60000 = 90000. Reaching that end exactly counts as run out, so the next finding
  // doubles the hold.
  EXPECT_EQ(m.entrees[0].jusquA, 90000);
  EXPECT_EQ(constat(90000), 120000);  // ran out: doubled
  std::int64_t t = 90000;
  std::int64_t attendu = 120000;
  for (int i = 0; i < 6; ++i) {
    // Each round falls on the moment the previous hold ends. The holds go 240000, 480000, then
    // 600000 instead of 960000, and stay at that cap.
    t += attendu;
    attendu = std::min<std::int64_t>(attendu * 2, 600000);
    EXPECT_EQ(constat(t), attendu) << i;
  }
  EXPECT_EQ(attendu, 600000);
  // An honoured order while the hold runs keeps the entry; after it, empties it.
  s.verdict = images_cles::VerdictOrdre::honore;
  // One honoured order does not cancel a hold that is still running: the entry stays and the call
  // returns 0. The later call, once the hold has ended, is the one that frees the entry.
  EXPECT_EQ(images_cles::retenir(s, m, t + 1), 0);
  EXPECT_TRUE(m.entrees[0].utilisee);
  s.verdict = images_cles::VerdictOrdre::honore;
  EXPECT_EQ(images_cles::retenir(s, m, t + 600000), 0);
  EXPECT_FALSE(m.entrees[0].utilisee);
  s.verdict = images_cles::VerdictOrdre::rien;
  EXPECT_EQ(images_cles::retenir(s, m, t), 0);
}

TEST(ImagesClesMemoire, SeizeEntreesPleinesRemplacentLaPlusTotEchue) {
  images_cles::Memoire m;
  images_cles::Suivi<seau_jetons::Bilan> s;
  for (int i = 0; i < 16; ++i) {
    s.luid = 100 + static_cast<std::uint64_t>(i);
    s.verdict = images_cles::VerdictOrdre::ignore;
    // Entry 5 was found first, so it ends first.
    images_cles::retenir(s, m, i == 5 ? 0 : 1000 + i);
  }
  s.luid = 999;
  s.verdict = images_cles::VerdictOrdre::ignore;
  EXPECT_EQ(images_cles::retenir(s, m, 2000), 60000);
  EXPECT_EQ(m.entrees[5].luid, 999u);
  // The neighbouring entry still belongs to adapter 100 + 4, so exactly the chosen slot was
  // overwritten.
  EXPECT_EQ(m.entrees[4].luid, 104u);
}

TEST_F(Politique, TelephoneNonConfirmeUneFoisParSecondeEtAttenteDesReouvertures) {
  p.demandes.fenetre = 500;
  p.ouverture(luid, R::nouvelEncodeur, 0);
  // The opening's own order is wiped by hand so that the request counters below concern the
  // unconfirmed phone alone. The same reset follows each accepted request.
  p.suivi.etat = EtatOrdre::repos;
  p.demandes.enAttente = false;
  p.telephoneNonConfirme(0, 40);
  EXPECT_EQ(p.demandes.acceptees[2], 1u);
  p.demandes.enAttente = false;
  p.suivi.etat = EtatOrdre::repos;
  // The last request was at 0, so 999 ms is too early and 1000 ms is enough.
  p.telephoneNonConfirme(999, 40);
  EXPECT_EQ(p.demandes.acceptees[2], 1u);
  p.telephoneNonConfirme(1000, 40);
  EXPECT_EQ(p.demandes.acceptees[2], 2u);
  // A chain that ignores the order waits (rtt + 1000) x min(n, 4) after the
  // last key image handed over or resent.
  p.demandes.enAttente = false;
  p.suivi.etat = EtatOrdre::repos;
  p.suivi.ignoreOrdre = true;
  p.telephone.derniere = true;
  p.telephone.image = 7;
  p.telephone.quandMs = 2000;
  p.telephone.cles = 2;
  env.renvoi = 2500;  // resent later: the wait counts from the resend
  // The wait is (40 + 1000) x 2 = 2080 ms, counted from the resend at 2500 and not from the
  // hand-over at 2000. A call at 4579 does nothing, and one at 4580 asks for a reopening.
  p.telephoneNonConfirme(2500 + 2 * 1040 - 1, 40);
  EXPECT_EQ(p.demandes.acceptees[2], 2u);
  p.telephoneNonConfirme(2500 + 2 * 1040, 40);
  EXPECT_EQ(p.demandes.acceptees[2], 3u);
  EXPECT_EQ(p.suivi.etat, EtatOrdre::reouverture);
  // No reason-2 request while a served key image's window runs.
  p.demandes = {};
  p.suivi.etat = EtatOrdre::repos;
  p.demandes.fenetreActive = true;
  p.demandes.debutFenetre = 10000;
  // Clears the once-a-second limit, so the running window is the remaining reason for the request
  // to be held back.
  p.telephone.demande = false;
  p.telephoneNonConfirme(10100, 40);
  // Neither counter moves: the check on the window comes before the request is made, so it does
  // not even count as held back.
  EXPECT_EQ(p.demandes.acceptees[2], 0u);
  EXPECT_EQ(p.demandes.retenues[2], 0u);
}

TEST_F(Politique, AllegementDesClesDeReparation) {
  struct Cas {
    R raison;
    bool rompu, bloque, refus;
    images_cles::Allegement etat;
    // 2 means lowered and then restored, 1 means the lowering was refused and there is nothing to
    // restore, and 0 means the encoder was not touched.
    int reconfigurations;  // asked, including the restoration
  };
  using A = images_cles::Allegement;
  // A lost image gets the reduced budget unless it is blocked, and so does an oversized image on a
  // broken stream. A screen request keeps the full budget. When the encoder refuses the
  // reconfiguration, the key image goes out at full budget with the state refusee.
  for (const Cas& c : {Cas{R::imagePerdue, false, false, false, A::allegee, 2},
                       Cas{R::imagePerdue, false, false, true, A::refusee, 1},
                       Cas{R::imagePerdue, false, true, false, A::borneeParLePlafond, 0},
                       Cas{R::ecranRedemande, false, false, false, A::borneeParLePlafond, 0},
                       Cas{R::imageTropGrosse, true, false, false, A::allegee, 2}}) {
    enc.reconfigurations.clear();
    enc.refuserReconfigurer = c.refus;
    env.rompu = c.rompu;
    p.demandes = {};
    p.demandes.enAttente = true;
    p.demandes.raison = c.raison;
    // With 4000 kbit/s given, the encoder is asked for 2000 for this key image, then for 4000
    // again by the restoration.
    p.alleger(30, 4000, c.bloque);
    EXPECT_EQ(p.allegement, c.etat) << int(c.raison);
    p.restaurerApresAllegement(30, 4000);
    ASSERT_EQ(enc.reconfigurations.size(), static_cast<std::size_t>(c.reconfigurations));
    if (c.reconfigurations == 2) {
      EXPECT_EQ(enc.reconfigurations[0], std::make_pair(30, 2000));
      EXPECT_EQ(enc.reconfigurations[1], std::make_pair(30, 4000));
    }
  }
}

// --- Lost images -------------------------------------------------------------

class Pertes : public Politique {
 protected:
  // reglages is static because it runs to build the argument of the base class, before the fixture
  // object exists.
  explicit Pertes(agent::FormatVideo f = agent::FormatVideo::h264, bool invalidation = false)
      : Politique(reglages(f, invalidation)) {}
  static test::FakeEncodeur::Reglages reglages(agent::FormatVideo f, bool invalidation) {
    test::FakeEncodeur::Reglages r;
    r.format = f;
    r.capacites = {invalidation, false, f == agent::FormatVideo::h265};
    return r;
  }
  // The output callback's bookkeeping for image k handed over at t.
  void remise(std::uint32_t k, bool cle, std::int64_t t) {
    auto& r = p.reparation;
    r.valide = true;
    r.derniereRemise = k;
    // The ring has 64 places indexed by image number, so image 70 overwrites image 6. The stamp is
    // 1000 + k, which makes the stamps passed to invalider easy to trace back to an image.
    r.anneau[k % 64] = {k, 1000 + k};
    if (cle) {
      r.cle.valide = true;
      r.cle.image = k;
      r.cle.quandMs = t;
      r.cle.debit = 250000;
    }
  }
  static std::uint64_t avis(std::uint32_t perdue, std::uint32_t bonne) {
    // The lost image goes in the upper 32 bits and the last good one in the lower 32. The cast
    // comes first because shifting a 32-bit value by 32 places is undefined.
    return (static_cast<std::uint64_t>(perdue) << 32) | bonne;
  }
};

TEST_F(Pertes, H264ToujoursParUneImageCle) {
  ouvrirEtServir(0);
  remise(1, true, 0);
  for (std::uint32_t k = 2; k <= 10; ++k) remise(k, false, 0);
  // Image 20 was never handed over, since the latest is 10. The notice is counted as unknown and
  // asks for no repair.
  p.pertes(avis(20, 10), 5'000'000, 0, 5000, 5'000'000);
  EXPECT_EQ(p.reparation.inconnus, 1u);
  EXPECT_FALSE(p.reparation.demandee);
  p.pertes(avis(8, 7), 5'000'000, 0, 5000, 5'000'000);
  EXPECT_TRUE(p.reparation.demandee);
  EXPECT_TRUE(p.rapport.ouvert);
  // The notice only records the need; the method of repair is chosen in this separate step. This
  // encoder cannot invalidate, so the pending repair becomes a key image request with the reason
  // imagePerdue.
  p.choisirReparation(5000, 5'001'000);
  EXPECT_TRUE(p.reparation.enCours);
  EXPECT_EQ(p.reparation.genre, images_cles::GenreReprise::imageCle);
  EXPECT_EQ(p.demandes.raison, R::imagePerdue);
  EXPECT_STREQ(p.rapport.decision, "image cle");
  EXPECT_EQ(p.rapport.decisionUs, 5'001'000);
  EXPECT_TRUE(enc.invalidations.empty());
}

TEST_F(Pertes, UnAvisDejaCouvertParUneCleRecenteNeChangeRien) {
  ouvrirEtServir(0);
  remise(1, false, 0);
  remise(2, true, 1000);  // key image 2 at 1000 ms; the repair wait at rtt 0 is 150 ms
  // The notice comes 149 ms after the key image, which may still be on its way and would repair
  // the loss by itself. At 150 ms the wait is over and the repair is asked for.
  p.pertes(avis(1, 0), 0, 0, 1149, 0);
  EXPECT_EQ(p.reparation.dejaCouverts, 1u);
  EXPECT_FALSE(p.reparation.demandee);
  p.pertes(avis(1, 0), 0, 0, 1150, 0);
  EXPECT_TRUE(p.reparation.demandee);
  // The lost key image is logged once and lowers the start cap.
  ASSERT_EQ(env.nonRemises.size(), 1u);
  EXPECT_TRUE(aLigne("emission video: image cle 2 non remise au telephone (partie a 2000 kbit/s) "
                     "— plafond de depart 1000 kbit/s"));
  p.pertes(avis(1, 0), 0, 0, 1200, 0);
  EXPECT_EQ(env.nonRemises.size(), 1u);
  // A recent resend of the key image counts as a fresh hand-over.
  p.reparation.demandee = false;
  env.renvoi = 1190;
  // The resend at 1190 is 110 ms old, under the 150 ms wait, although the first hand-over at 1000
  // would be too old to cover the notice.
  p.pertes(avis(1, 0), 0, 0, 1300, 0);
  EXPECT_EQ(p.reparation.dejaCouverts, 2u);
}

// Answers the repair calls only; the fake encoder would want real inputs
// behind every timestamp it invalidates.
struct EncodeurReprise final : agent::EncodeurVideo {
  bool refuser = false;
  std::vector<std::uint64_t> invalidations;
  bool reconfigurer(int, int) override { return true; }
  bool cadenceAChaud() const override { return true; }
  bool encoder(video::Texture*, const agent::SurSortie&, const agent::SurRemise&) override {
    return false;
  }
  bool imagePreparee() const override { return false; }
  agent::Empreinte empreinteDeLaDerniere() override { return {}; }
  void trameRefusee() override {}
  bool recupererSorties(const agent::SurSortie&) override { return false; }
  void forcerIdr() override {}
  agent::CapacitesReprise capacitesReprise() const override { return {true, false, true}; }
  bool invalider(std::uint64_t h) override {
    // A refusal is not recorded, so the list holds the stamps the encoder accepted.
    if (refuser) return false;
    invalidations.push_back(h);
    return true;
  }
  agent::ChaineEncodage chaine() const override { return agent::ChaineEncodage::nvenc; }
  agent::FormatVideo format() const override { return agent::FormatVideo::h265; }
  agent::CompteursEncodeur compteurs() const override { return {}; }
  agent::AttenteTravail travailEnAttente() override { return {}; }
};

class PertesHevc : public Pertes {
 protected:
  // Replaces the encoder set by the base fixture. hevc is already built at this point, since
  // members are constructed before the constructor body runs.
  PertesHevc() : Pertes(agent::FormatVideo::h265, true) { p.encodeur(&hevc); }
  EncodeurReprise hevc;
};

TEST_F(PertesHevc, InvalideChaqueImageApresLaDerniereBonne) {
  ouvrirEtServir(0);
  remise(1, true, 0);
  for (std::uint32_t k = 2; k <= 70; ++k) remise(k, false, 0);
  // Image 66 is lost and 65 is the last good one. Images 66 to 70 may all depend on the lost one,
  // so their five stamps are invalidated and no key image is needed. The ring still holds images 7
  // to 70, which covers them.
  p.pertes(Pertes::avis(66, 65), 1000, 0, 1000, 1000);
  p.choisirReparation(1000, 1000);
  EXPECT_EQ(p.reparation.genre, images_cles::GenreReprise::invalidation);
  EXPECT_EQ(p.reparation.marque, 65u);
  EXPECT_EQ(hevc.invalidations, (std::vector<std::uint64_t>{1066, 1067, 1068, 1069, 1070}));
  EXPECT_FALSE(p.demandes.enAttente);
  EXPECT_STREQ(p.rapport.decision, "invalidation");
}

TEST_F(PertesHevc, SansLAnneauOuAvantLaCleParUneImageCle) {
  ouvrirEtServir(0);
  remise(1, true, 0);
  // After 80 images the ring holds 17 to 80. The stamps of 2 to 16 are gone, so a complete
  // invalidation is impossible, and a partial one would leave damaged references in use.
  for (std::uint32_t k = 2; k <= 80; ++k) remise(k, false, 0);
  // 79 images after the last good one: more than the ring holds.
  p.pertes(Pertes::avis(2, 1), 1000, 0, 1000, 1000);
  p.choisirReparation(1000, 1000);
  EXPECT_EQ(p.reparation.genre, images_cles::GenreReprise::imageCle);
  EXPECT_TRUE(hevc.invalidations.empty());
}

TEST_F(PertesHevc, UneInvalidationRefuseeLaisseLaReparationDemandee) {
  hevc.refuser = true;
  ouvrirEtServir(0);
  remise(1, true, 0);
  for (std::uint32_t k = 2; k <= 5; ++k) remise(k, false, 0);
  p.pertes(Pertes::avis(4, 3), 1000, 0, 1000, 1000);
  p.choisirReparation(1000, 1000);
  // The repair stays requested, not started and without a decision in the report, so a later call
  // can choose again.
  EXPECT_TRUE(p.reparation.demandee);
  EXPECT_FALSE(p.reparation.enCours);
  EXPECT_EQ(p.rapport.decision, nullptr);
}

// --- Change classes and refinement --------------------------------------------

TEST_F(Politique, ClassesDesTrames) {
  using C = images_cles::ClasseTrame;
  const video::Rect curseur{100, 100, 110, 116};
  // A frame where just the pointer moved is no screen change, so it does not start the still timer
  // either.
  EXPECT_EQ(p.classer(nullptr, 0, true, 0), C::pointeur);
  EXPECT_FALSE(p.raffinements.immobileEnCours);
  EXPECT_EQ(p.classer(&curseur, 1, false, 10), C::changement);  // becomes a zone
  EXPECT_TRUE(p.raffinements.immobileEnCours);
  EXPECT_EQ(p.raffinements.immobileDepuis, 10);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(p.classer(&curseur, 1, false, 20 + i), C::clignotement) << i;
  EXPECT_EQ(p.raffinements.immobileDepuis, 10);
  // Part of the box changed, then the whole box: a real change from then on.
  const video::Rect moitie{100, 100, 110, 108};
  // Half of the known box changes, which no longer looks like a blink. The zone stops being
  // trusted, so even the full box counts as a real change afterwards and restarts the timer.
  EXPECT_EQ(p.classer(&moitie, 1, false, 30), C::changement);
  EXPECT_EQ(p.raffinements.immobileDepuis, 30);
  EXPECT_EQ(p.classer(&curseur, 1, false, 40), C::changement);
  EXPECT_EQ(p.classer(&curseur, 1, false, 50), C::changement);
  // Large, empty and missing rectangles.
  const video::Rect grand{0, 0, 200, 50};
  const video::Rect vide{5, 5, 5, 9};
  EXPECT_EQ(p.classer(&grand, 1, false, 60), C::changement);
  EXPECT_EQ(p.classer(&vide, 1, false, 70), C::changement);
  EXPECT_EQ(p.classer(nullptr, 0, false, 80), C::changement);
  EXPECT_EQ(p.raffinements.trames[0], 1u);
  EXPECT_EQ(p.raffinements.trames[1], 3u);
  // The seven changes are the frames at 10, 30, 40, 50, 60, 70 and 80.
  EXPECT_EQ(p.raffinements.trames[2], 7u);
  // A box of 97 x 96 is over 9216 square pixels: never a zone.
  const video::Rect large{0, 0, 97, 96};
  p.classer(&large, 1, false, 90);
  EXPECT_EQ(p.classer(&large, 1, false, 100), C::changement);
}

TEST_F(Politique, LaQuatriemeZoneRemplaceLaMoinsRecente) {
  using C = images_cles::ClasseTrame;
  std::vector<video::Rect> boites;
  // The boxes are 20 pixels wide and 300 apart, so they cannot overlap and each one needs its own
  // zone.
  for (int i = 0; i < 5; ++i) boites.push_back({i * 300, 0, i * 300 + 20, 20});
  for (int i = 0; i < 4; ++i) p.classer(&boites[static_cast<std::size_t>(i)], 1, false, i);
  EXPECT_EQ(p.classer(&boites[0], 1, false, 10), C::clignotement);  // zone 0 used again
  p.classer(&boites[4], 1, false, 11);  // takes zone 1, the least recently used
  // Box 1 has lost its zone, so it counts as a change and takes a zone again. The one it takes is
  // that of box 2, last used at 2, so box 0, used at 10, still blinks on the next line.
  EXPECT_EQ(p.classer(&boites[1], 1, false, 12), C::changement);
  EXPECT_EQ(p.classer(&boites[0], 1, false, 13), C::clignotement);
}

TEST_F(Politique, RaffinementApresQuatreCentsMsEtPasDeuxFoisLeMemeEcran) {
  ouvrirEtServir(0);  // the still timer starts with the served key image
  // The screen has been still since 0, and 400 ms is the first moment a refinement is allowed.
  EXPECT_FALSE(p.raffinementPossible(true, false, 399));
  EXPECT_TRUE(p.raffinementPossible(true, false, 400));
  EXPECT_FALSE(p.raffinementPossible(false, false, 400));
  EXPECT_FALSE(p.raffinementPossible(true, true, 400));

  const agent::Empreinte ecran{0xABCDEF, true};
  ASSERT_TRUE(p.empreinteARaffiner(ecran, 12, 400));
  std::vector<std::string> appels;
  // The callbacks stand in for the caller's steps, and their order is the contract. The rate is
  // raised before the copy is submitted and restored right after it, so the following pictures do
  // not keep the larger budget.
  auto r = images_cles::raffiner(
      p, 600,
      [&] {
        appels.push_back("debit");
        return enc.reconfigurer(30, 10000);
      },
      [&] {
        appels.push_back("demande");
        return p.demander(R::raffinement, 600);
      },
      [&] { appels.push_back("creneau"); },
      [&] {
        appels.push_back("soumettre");
        return true;
      },
      [&] {
        appels.push_back("restaurer");
        return enc.reconfigurer(30, 4000);
      },
      [&](bool soumis) {
        appels.push_back("suivre");
        // The re-encoded copy comes out as the key picture answering the order.
        seau_jetons::Bilan b;
        // Marks the balance as the answer to the order. Together with the second argument of
        // suivre, which says the picture is a copy, it makes the key image count as a completed
        // refinement.
        b.reponseALOrdre = true;
        p.suivi.bilans[0] = b;
        p.suivi.nombreBilans = 1;
        p.suivi.derniere = {true, true, true};
        p.suivre(soumis, true, 600);
      });
  EXPECT_EQ(r.issue, images_cles::Raffinement::Issue::soumis);
  EXPECT_EQ(appels, (std::vector<std::string>{"debit", "demande", "creneau", "soumettre",
                                              "restaurer", "suivre"}));
  EXPECT_EQ(enc.ordresIdr, 1);
  EXPECT_EQ(p.raffinements.faits, 1u);
  // The timer stops after a refinement. A screen that stays the same would otherwise qualify again
  // 400 ms later.
  EXPECT_FALSE(p.raffinements.immobileEnCours);
  EXPECT_NE(lignes.back().find("image cle (raffinement) :"), std::string::npos);
  // The same screen within 5000 ms is avoided and starts a hold.
  p.demandes.fenetreActive = false;
  p.raffinements.immobileEnCours = true;
  p.raffinements.immobileDepuis = 600;
  EXPECT_FALSE(p.empreinteARaffiner(ecran, 3, 1100));
  EXPECT_EQ(p.raffinements.evites, 1u);
  // The avoided attempt at 1100 starts a hold of 5000 ms, so 6099 is refused and 6100 allowed.
  EXPECT_FALSE(p.raffinementPossible(true, false, 6099));
  EXPECT_TRUE(p.raffinementPossible(true, false, 6100));
  EXPECT_TRUE(p.empreinteARaffiner(ecran, 3, 5600));  // the remembered one expired
  // The second field says whether the fingerprint could be read. An unreadable one cannot be
  // compared, so the refinement goes ahead and is counted in illisibles. The 40 is the longest
  // reading time so far, after 12 and 3.
  EXPECT_TRUE(p.empreinteARaffiner({0, false}, 40, 5600));
  EXPECT_EQ(p.raffinements.illisibles, 1u);
  EXPECT_EQ(p.raffinements.lectureMaxUs, 40);
}

TEST_F(Politique, RaffinementNonPrisEtRetire) {
  ouvrirEtServir(0);
  // Refused bitrate: counted, the still timer restarts.
  enc.refuserReconfigurer = true;
  auto rien = [] {};
  auto faux = [] { return false; };
  // The refused rate ends the sequence at its first step, with the outcome debitRefuse. Restarting
  // the timer at 1000 puts off the next attempt instead of repeating it on the following frame.
  auto r = images_cles::raffiner(
      p, 1000, [&] { return enc.reconfigurer(30, 10000); }, faux, rien, faux, faux,
      [](bool) {});
  EXPECT_EQ(r.issue, images_cles::Raffinement::Issue::debitRefuse);
  EXPECT_EQ(p.reconfigurationsRefusees, 1u);
  EXPECT_EQ(p.raffinements.immobileDepuis, 1000);
  // A pending refinement answered by an ordinary picture is withdrawn and
  // marks the refinement off until the next opening.
  ASSERT_TRUE(p.demander(R::raffinement, 2000));
  // A refinement only improves the picture, so an ordinary answer withdraws the request instead of
  // sending the order again as for other reasons. The mark then blocks refinement on this encoder,
  // and the opening at 6000 lifts it.
  sortie(false, true, 2000);
  EXPECT_EQ(p.demandes.raffinementsRetires, 1u);
  EXPECT_FALSE(p.demandes.enAttente);
  EXPECT_TRUE(p.suivi.marqueRaffinement);
  EXPECT_FALSE(p.raffinementPossible(true, false, 5000));
  p.ouverture(luid, R::nouvelEncodeur, 6000);
  EXPECT_FALSE(p.suivi.marqueRaffinement);
  // A key image at the ordinary budget while a refinement is pending.
  sortie(true, true, 6000);
  ASSERT_TRUE(p.demander(R::raffinement, 7000));
  sortie(true, true, 7000);  // not a copy: the refinement was not taken
  EXPECT_NE(lignes.back().find("image cle (raffinement non pris, budget ordinaire)"),
            std::string::npos);
}

TEST_F(Politique, UnFluxRompuDemandeUneCleAChaqueSuivi) {
  ouvrirEtServir(0);
  env.rompu = true;
  // The window started at 0 is still running at 100 ms, and nothing was submitted. The broken
  // stream is still noticed, because reason 8 is not a light reason: waiting would leave the phone
  // without a decodable picture.
  p.suivre(false, false, 100);  // inside the window: reason 8 skips it
  EXPECT_EQ(p.demandes.acceptees[8], 1u);
  EXPECT_EQ(p.demandes.raison, R::imageTropGrosse);
}

}  // namespace

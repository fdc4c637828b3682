/*
 * Runs the video sender over loopback UDP against a receiver that opens, checks and reassembles
 * its datagrams. A test starts the receiver, points the sender at its port, arms it with the
 * session keys and only then expects anything to arrive; an image handed over is cut into
 * fragments of at most 1200 bytes, paced, and kept so that fragments can be sent again on request.
 * Sending and receiving run beside the test, so it waits on conditions and holds the receiver's
 * lock while it reads the journal or the images. Nearly all cases run twice, with fine timers and
 * without.
 */
#include "session/video_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "lien_perte.h"
#include "port/hex.h"
#include "recepteur_video.h"
#include "support.h"

namespace {

using session::RaisonRefus;
using test::ImageRecue;
using test::RecepteurVideo;
namespace cpt = session::compteur;

constexpr std::uint64_t kSession = 0xA1B2C3D4E5F60718;


// The parameter chooses how the sender waits between datagrams, through minuteriesFines; every
// case has to hold for both ways.
class Emetteur : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reseau_.ok());
    // The receiver comes first, because the sender is given the port on which it listens.
    recepteur_ = std::make_unique<RecepteurVideo>(cles_);
    ASSERT_TRUE(recepteur_->pret());
    VideoSender::Reglages r;
    r.minuteriesFines = GetParam();
    emetteur_ = std::make_unique<VideoSender>(r);
    ASSERT_TRUE(emetteur_->init(kSession, "127.0.0.1", recepteur_->adresse().port));
  }
  // Kept out of SetUp() so that a test can hand over images before the keys are set.
  void armer() {
    ASSERT_TRUE(emetteur_->arm(cles_.envoiPc, cles_.receptionPc, cles_.idPc, cles_.idTelephone,
                               cles_.routage));
  }
  // Waits until image `numero` is complete at `r`.
  const ImageRecue* complete(RecepteurVideo& r, std::uint32_t numero, int delaiMs = 5000) {
    // Returns nullptr when the delay runs out, so callers assert on the result first. The pointer
    // leads to the receiver's own record, not to a copy, and repeated fragments still raise its
    // counts.
    const bool ok = r.attendre(delaiMs, [&](RecepteurVideo& x) {
      auto it = x.images().find(numero);
      return it != x.images().end() && it->second.complete();
    });
    if (!ok) return nullptr;
    std::lock_guard<std::mutex> l(r.verrou());
    return &r.images().at(numero);
  }

  // Counters move just after the datagram has left: the receiver may see
  // it first.
  bool compteurAtteint(std::size_t i, std::uint64_t valeur) {
    // Waits for about two seconds at least. A counter that has gone past the value is a failure
    // too, not just one that never gets there.
    for (int k = 0; k < 2000; ++k) {
      if (emetteur_->compteursVideo()[i] >= valeur) return emetteur_->compteursVideo()[i] == valeur;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Declared first and therefore destroyed last, after the sender and the receiver that use the
  // network.
  port::DemarrageReseau reseau_;
  test::ClesSession cles_ = test::clesDeTest(15);
  std::unique_ptr<RecepteurVideo> recepteur_;
  std::unique_ptr<VideoSender> emetteur_;
};

TEST_P(Emetteur, ImagesAreCutSealedAndReassembledByteForByte) {
  armer();
  struct Cas {
    std::size_t taille;
    bool hevc, cle, retenue;
    std::uint8_t drapeaux;
    std::size_t tranches;
  };
  // Sizes on both sides of a fragment's edge: 1200 bytes fit in one, 1201 need two, and 1047600 is
  // exactly 873 full fragments, the most allowed. The flags add up from 0x02 for HEVC, 0x04 for a
  // key picture and 0x08 for a held one, so all three give 0x0E.
  const Cas cas[] = {
      {1, false, false, false, 0x00, 1},
      {1199, true, false, false, 0x02, 1},
      {1200, false, true, false, 0x04, 1},
      {1201, false, false, true, 0x08, 2},
      {1'047'600, true, true, true, 0x0E, 873},
  };
  std::uint32_t attendu = 1;
  for (const auto& c : cas) {
    const auto img = test::octetsDeTest(c.taille, attendu);
    const std::uint32_t numero =
        emetteur_->deposerImage(img.data(), img.size(), c.hevc, c.cle, 40 + attendu, c.retenue);
    ASSERT_EQ(numero, attendu) << c.taille;
    EXPECT_EQ(emetteur_->raisonRefus(), RaisonRefus::kAcceptee);
    const ImageRecue* im = complete(*recepteur_, numero);
    ASSERT_TRUE(im) << c.taille;
    EXPECT_EQ(im->octets, img) << c.taille;
    EXPECT_EQ(im->nombre, c.tranches);
    EXPECT_EQ(im->drapeaux, c.drapeaux);
    EXPECT_EQ(im->marque, 40 + attendu);
    ++attendu;
  }
  std::lock_guard<std::mutex> l(recepteur_->verrou());
  for (const auto& t : recepteur_->journal()) {
    EXPECT_EQ(t.entete.session, kSession);
    // Headers and seal add 74 bytes to each fragment, whatever its length.
    EXPECT_EQ(t.datagramme, t.longueur + 74u);
    EXPECT_TRUE(t.routeRelais);
    // Only the last fragment may be short, since the receiver places the others by their index.
    if (t.entete.index + 1 < t.entete.nombre) {
      EXPECT_EQ(t.longueur, 1200);
    }
  }
  EXPECT_EQ(recepteur_->refuses(), 0u);
}

TEST_P(Emetteur, SizeRefusalBreaksTheStreamUntilAKeyFrame) {
  armer();
  const auto petite = test::octetsDeTest(500);
  // One byte above the largest image accepted, 873 times 1200.
  const auto grande = test::octetsDeTest(1'047'601);
  // An empty image is refused without breaking the stream and without using a number: the next one
  // is still number 1.
  EXPECT_EQ(emetteur_->deposerImage(petite.data(), 0, false, false, 0, false), 0u);
  EXPECT_EQ(emetteur_->raisonRefus(), RaisonRefus::kVide);
  EXPECT_EQ(emetteur_->deposerImage(petite.data(), petite.size(), false, false, 0, false), 1u);
  // The phone will never get this image, so later ordinary ones, which may refer to it, are
  // refused until a key picture goes through.
  EXPECT_EQ(emetteur_->deposerImage(grande.data(), grande.size(), false, false, 0, false), 0u);
  EXPECT_EQ(emetteur_->raisonRefus(), RaisonRefus::kTropGrande);
  EXPECT_FALSE(emetteur_->cleRefuseeRompu());
  EXPECT_EQ(emetteur_->deposerImage(petite.data(), petite.size(), false, false, 0, false), 0u);
  EXPECT_EQ(emetteur_->raisonRefus(), RaisonRefus::kFluxRompu);
  // A key picture that is itself too large cannot mend the stream. This case has its own flag,
  // which stays up until the caller clears it.
  EXPECT_EQ(emetteur_->deposerImage(grande.data(), grande.size(), false, true, 0, false), 0u);
  EXPECT_TRUE(emetteur_->cleRefuseeRompu());
  emetteur_->effacerCleRefuseeRompu();
  // Refused images leave an empty balance, not the figures of an earlier one.
  EXPECT_EQ(emetteur_->bilanAppelant(), VideoSender::BilanEmission{});
  // The refusals in between took no number, so this is image 2.
  EXPECT_EQ(emetteur_->deposerImage(petite.data(), petite.size(), false, true, 0, false), 2u);
  EXPECT_EQ(emetteur_->raisonRefus(), RaisonRefus::kAcceptee);
  // A key frame waits for its burst and tells the caller how it went.
  const auto b = emetteur_->bilanAppelant();
  EXPECT_EQ(b.datagrammes, 1);
  // 500 bytes of image and the 74 that each fragment adds.
  EXPECT_EQ(b.octets, 574u);
  EXPECT_EQ(b.debit, 1'250'000);
  EXPECT_EQ(emetteur_->deposerImage(petite.data(), petite.size(), false, false, 0, false), 3u);
  EXPECT_TRUE(complete(*recepteur_, 3));
}

TEST_P(Emetteur, BeforeArmImagesAreNumberedAndStoredButEveryDatagramFails) {
  const auto img = test::octetsDeTest(3000);
  EXPECT_FALSE(emetteur_->armed());
  // Three fragments of up to 1200 bytes, hence three failures. The image counter stays at zero
  // because nothing left, though the number is taken.
  EXPECT_EQ(emetteur_->deposerImage(img.data(), img.size(), false, true, 0, false), 1u);
  EXPECT_EQ(emetteur_->bilanAppelant().echecs, 3);
  EXPECT_EQ(emetteur_->compteursVideo()[cpt::kEchecs], 3u);
  EXPECT_EQ(emetteur_->compteursVideo()[cpt::kImages], 0u);
  EXPECT_FALSE(emetteur_->sendAudio(img.data(), 10));
  armer();
  EXPECT_TRUE(emetteur_->armed());
  // Stored: once armed, a request brings it back.
  emetteur_->demanderReemission({1, 0, 0b111});
  ASSERT_TRUE(complete(*recepteur_, 1));
}

TEST_P(Emetteur, AudioLeavesOnChannelThreeUpToItsSizeLimit) {
  armer();
  recepteur_->garderBruts(true);
  const auto msg = test::octetsDeTest(1352);
  // One byte over the limit; the same buffer is accepted below with 1351.
  EXPECT_FALSE(emetteur_->sendAudio(msg.data(), 1352));
  EXPECT_FALSE(emetteur_->sendAudio(msg.data(), 0));
  EXPECT_FALSE(emetteur_->sendAudio(nullptr, 5));
  EXPECT_TRUE(emetteur_->sendAudio(msg.data(), 1351));
  ASSERT_TRUE(recepteur_->attendre(5000, [](RecepteurVideo& r) { return r.audio().size() == 1; }));
  std::lock_guard<std::mutex> l(recepteur_->verrou());
  EXPECT_EQ(recepteur_->audio()[0], std::vector<std::uint8_t>(msg.begin(), msg.begin() + 1351));
  // The largest message makes a datagram of exactly 1400 bytes, 49 of them added by the sender.
  EXPECT_EQ(recepteur_->bruts()[0].size(), 1400u);
}

TEST_P(Emetteur, RouteSwitchMidImageAndBack) {
  armer();
  // Plays the phone reached directly, with the same keys as the one standing for the relay.
  RecepteurVideo telephone(cles_);
  ASSERT_TRUE(telephone.pret());
  // This socket belongs to the test and is only lent to the sender, which has to send from it
  // after the switch and must not close it.
  const port::PriseUdp pretee = port::udpOuvrir();
  ASSERT_NE(pretee, port::kPriseUdpInvalide);
  ASSERT_TRUE(port::udpLier(pretee, {port::kBoucleLocale, 0}));
  const auto portPrete = port::udpAdresseLocale(pretee)->port;
  EXPECT_FALSE(emetteur_->versDe(recepteur_->adresse()));
  EXPECT_TRUE(emetteur_->versDe(telephone.adresse()));

  // 40 fragments at 250,000 B/s: about 200 ms for the whole image.
  emetteur_->definirConsigne(1000, 30);
  const auto img = test::octetsDeTest(40 * 1200);
  ASSERT_EQ(emetteur_->deposerImage(img.data(), img.size(), false, false, 0, false), 1u);
  // Six fragments have come by the old route, so the switch falls inside the image and not before
  // it.
  ASSERT_TRUE(recepteur_->attendre(5000, [](RecepteurVideo& r) { return r.journal().size() >= 6; }));
  emetteur_->redirect(pretee, telephone.adresse());
  ASSERT_TRUE(telephone.attendre(5000, [](RecepteurVideo& r) {
    return !r.images().empty() && r.images().begin()->second.recue.back() > 0;
  }));
  {
    // Takes both locks in one step, so their order cannot cause a deadlock with another thread.
    std::scoped_lock l(recepteur_->verrou(), telephone.verrou());
    const auto& a = recepteur_->images().at(1);
    const auto& b = telephone.images().at(1);
    // A fragment may arrive by either route, or by both, but none may be lost in the change.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(a.recue[i] || b.recue[i]) << i;
    EXPECT_GE(b.nombre - b.manquantes, 10u);
    for (const auto& t : recepteur_->journal()) EXPECT_TRUE(t.routeRelais);
    for (const auto& t : telephone.journal()) {
      EXPECT_FALSE(t.routeRelais);
      // The direct fragments must come from the lent socket's port, not from the sender's own.
      EXPECT_EQ(t.source.port, portPrete);
    }
  }
  emetteur_->restoreRelayRoute();
  emetteur_->definirConsigne(5000, 30);
  const auto petite = test::octetsDeTest(2000);
  ASSERT_EQ(emetteur_->deposerImage(petite.data(), petite.size(), false, false, 0, false), 2u);
  ASSERT_TRUE(complete(*recepteur_, 2));
  emetteur_->close();
  // The lent socket is still the lender's.
  EXPECT_TRUE(port::udpEnvoyer(pretee, "x", 1, telephone.adresse()));
  // Closed only now: the sender has stopped and the check above still needed the socket.
  port::udpFermer(pretee);
}

TEST_P(Emetteur, CloseDoesNotWaitForASlowBurst) {
  armer();
  emetteur_->definirConsigne(0, 0);  // paced at its own wire size per second
  // 334 fragments, about 425000 bytes on the wire and so about a second of sending; closing within
  // 500 ms is possible only by dropping the rest.
  const auto img = test::octetsDeTest(400'000);
  ASSERT_EQ(emetteur_->deposerImage(img.data(), img.size(), false, false, 0, false), 1u);
  ASSERT_TRUE(recepteur_->attendre(5000, [](RecepteurVideo& r) { return r.journal().size() >= 5; }));
  const auto debut = std::chrono::steady_clock::now();
  emetteur_->close();
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(500));
  // After the stop an image is numbered but no longer sent.
  EXPECT_EQ(emetteur_->deposerImage(img.data(), 10, false, true, 0, false), 2u);
  // A second close, after an image handed over in between, must do no harm.
  emetteur_->close();
}

TEST_P(Emetteur, NackedFragmentsComeBackOnceEachAndTheTailProbeFollows) {
  armer();
  emetteur_->definirConsigne(5000, 30);
  const auto img = test::octetsDeTest(10 * 1200);
  ASSERT_EQ(emetteur_->deposerImage(img.data(), img.size(), false, false, 0, false), 1u);
  ASSERT_TRUE(complete(*recepteur_, 1));
  // The probe resends the last fragment about 50 ms after the burst.
  ASSERT_TRUE(recepteur_->attendre(5000, [](RecepteurVideo& r) { return r.images().at(1).recue[9] == 2; }));
  EXPECT_EQ(emetteur_->compteursVideo()[cpt::kSondes], 1u);
  {
    std::lock_guard<std::mutex> l(recepteur_->verrou());
    // Send times from the headers: the receiver's own scheduling does not
    // blur them.
    std::vector<std::uint32_t> envois;
    for (const auto& t : recepteur_->journal())
      if (t.entete.index == 9) envois.push_back(t.entete.heure);
    ASSERT_EQ(envois.size(), 2u);
    // Header times are in microseconds, so this is the 50 ms that the probe waits.
    EXPECT_GE(envois[1] - envois[0], 50'000u);
  }
  // The phone's request goes through the command message and its reader.
  const std::int64_t demande = VideoSender::maintenantUs();
  std::vector<std::uint8_t> m(commande::kTailleNack);
  // Asks for image 1 from fragment 2 on: mask 0b1001 has bits 0 and 3, which means fragments 2 and
  // 5.
  ASSERT_EQ(commande::ecrireNack(m, kSession, 1, {1, 2, 0b1001}), commande::kTailleNack);
  const auto lu = commande::lireReparation(m);
  ASSERT_TRUE(lu && lu->sousNature == 1);
  emetteur_->demanderReemission(lu->nack);
  ASSERT_TRUE(recepteur_->attendre(5000, [](RecepteurVideo& r) {
    const auto& im = r.images().at(1);
    return im.recue[2] == 2 && im.recue[5] == 2;
  }));
  std::lock_guard<std::mutex> l(recepteur_->verrou());
  const auto& im = recepteur_->images().at(1);
  // Nothing else may come back. Fragment 9 is left out because the probe has already repeated it.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(im.recue[i], (i == 2 || i == 5) ? 2 : 1) << i;
  const auto depuisDemande = [&](std::uint32_t heure) {
    // The header holds only 32 bits of the clock. Subtracting in 32 bits and reading the result as
    // signed stays right when the counter wraps, and makes anything sent before the request
    // negative.
    return static_cast<std::int32_t>(heure - static_cast<std::uint32_t>(demande));
  };
  for (const auto& t : recepteur_->journal()) {
    if ((t.entete.index == 2 || t.entete.index == 5) && depuisDemande(t.entete.heure) >= 0) {
      EXPECT_LT(depuisDemande(t.entete.heure), 145'000);
    }
  }
  EXPECT_GT(emetteur_->dernierRenvoiUs(1), demande);
  // An image that was never sent has no resend time and gives 0.
  EXPECT_EQ(emetteur_->dernierRenvoiUs(2), 0);
  // Two fragments asked for and the probe's one.
  EXPECT_TRUE(compteurAtteint(cpt::kRenvoyees, 3));
  EXPECT_EQ(emetteur_->compteursVideo()[cpt::kDemandes], 1u);
}

TEST_P(Emetteur, SecondCopiesFollowTenMillisecondsLater) {
  armer();
  // Applies to resends only: the first sending still goes out once, as the total of three below
  // shows.
  emetteur_->definirExemplaires(2);
  const auto img = test::octetsDeTest(6 * 1200);
  ASSERT_EQ(emetteur_->deposerImage(img.data(), img.size(), false, false, 0, false), 1u);
  ASSERT_TRUE(complete(*recepteur_, 1));
  // Fragment 3 alone. It is not the image's last, so the tail probe cannot add a copy of it.
  emetteur_->demanderReemission({1, 3, 1});
  ASSERT_TRUE(recepteur_->attendre(5000, [](RecepteurVideo& r) { return r.images().at(1).recue[3] == 3; }));
  std::lock_guard<std::mutex> l(recepteur_->verrou());
  std::vector<std::uint32_t> envois;
  for (const auto& t : recepteur_->journal())
    if (t.entete.index == 3) envois.push_back(t.entete.heure);
  ASSERT_EQ(envois.size(), 3u);
  // The first entry is the original sending; the gap that counts lies between the resend and its
  // second copy.
  EXPECT_GE(envois[2] - envois[1], 10'000u);
  EXPECT_TRUE(compteurAtteint(cpt::kSecondesCopies, 1));
}

TEST_P(Emetteur, LossyLinkImagesCompleteThroughRepair) {
  armer();
  test::ReglagesLien r;
  r.graine = 42;
  r.perte = 0.08;
  r.delaiUs = 5000;
  r.reordre = 0.02;
  VideoSender::Reglages reglages;
  reglages.minuteriesFines = GetParam();
  // The sender outlives the link, whose thread delivers the phone's
  // requests to it, and the link outlives the receiver's requests.
  VideoSender e(reglages);
  test::LienPerte lien(r, recepteur_->adresse());
  ASSERT_TRUE(lien.pret());
  struct Desarme {
    // Built last and so destroyed first, even when an assertion leaves the test early: the
    // receiver stops making requests before the link and the sender that they use are gone.
    RecepteurVideo& r;
    ~Desarme() { r.redemanderSeul(nullptr, 0, 0); }
  } desarme{*recepteur_};
  // The phone's side: ask for what is missing, the request travelling back.
  recepteur_->redemanderSeul(
      [&](const contract::NackTranches& n) { lien.retour([&e, n] { e.demanderReemission(n); }); },
      8000, 25000);
  // The sender is pointed at the link's entrance; only the link knows the receiver's address.
  ASSERT_TRUE(e.init(kSession, "127.0.0.1", lien.entree().port));
  ASSERT_TRUE(e.arm(cles_.envoiPc, cles_.receptionPc, cles_.idPc, cles_.idTelephone, cles_.routage));
  e.definirAllerRetour(10);
  e.definirExemplaires(2);  // so that a fragment lost four times in a row is rarer still
  std::vector<std::vector<std::uint8_t>> envoyees;
  for (std::uint32_t k = 1; k <= 12; ++k) {
    // Each image has its own length and contents, so a fragment filed under the wrong image would
    // show in the comparison.
    envoyees.push_back(test::octetsDeTest(8 * 1200 + 17 * k, k));
    ASSERT_EQ(e.deposerImage(envoyees.back().data(), envoyees.back().size(), false, k == 1, 0, false), k);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  const bool tout = recepteur_->attendre(3000, [&](RecepteurVideo& x) {
    for (std::uint32_t k = 1; k <= 12; ++k) {
      auto it = x.images().find(k);
      if (it == x.images().end() || !it->second.complete()) return false;
    }
    return true;
  });
  const auto c = e.compteursVideo();
  EXPECT_TRUE(tout) << "lost " << lien.perdus() << " resent " << c[cpt::kRenvoyees];
  // Without a loss the test would prove nothing about repair.
  EXPECT_GT(lien.perdus(), 0u);
  EXPECT_GT(c[cpt::kRenvoyees], 0u);
  std::lock_guard<std::mutex> l(recepteur_->verrou());
  for (std::uint32_t k = 1; k <= 12; ++k) {
    auto it = recepteur_->images().find(k);
    if (it != recepteur_->images().end() && it->second.complete()) {
      EXPECT_EQ(it->second.octets, envoyees[k - 1]) << k;
    }
  }
  e.close();
}

// Looks for hangs and crashes in starting and stopping, with sound, images and a resend request
// crossing each other; what arrives is not checked.
TEST_P(Emetteur, StartAndStopManyTimes) {
  armer();
  const auto img = test::octetsDeTest(5000);
  for (int k = 0; k < 40; ++k) {
    VideoSender::Reglages r;
    r.minuteriesFines = GetParam();
    VideoSender e(r);
    ASSERT_TRUE(e.init(kSession + k, "127.0.0.1", recepteur_->adresse().port));
    e.arm(cles_.envoiPc, cles_.receptionPc, cles_.idPc, cles_.idTelephone, cles_.routage);
    // Sound comes from a second thread while this one hands over images, so both enter the sender
    // at once.
    std::thread audio([&] {
      for (int i = 0; i < 5; ++i) e.sendAudio(img.data(), 100);
    });
    e.deposerImage(img.data(), img.size(), false, false, 0, false);
    e.demanderReemission({1, 0, 0xF});
    e.deposerImage(img.data(), img.size(), true, false, 0, false);
    // The sound thread ends before the sender is closed.
    audio.join();
    // Every other turn leaves the stop to the destructor, which has to cope without an explicit
    // close.
    if (k % 2) e.close();
  }
}

// Run by emetteur_natif.sh with the Windows build under wine: the datagrams
// go to a native receiver, which checks them against the file written here.
class EmetteurVersNatif : public ::testing::TestWithParam<bool> {};

TEST_P(EmetteurVersNatif, PacedImageAndAudio) {
  const auto port = test::lireEnvironnement("ORVANE_RECEPTEUR_NATIF");
  const auto fichier = test::lireEnvironnement("ORVANE_RECEPTEUR_NATIF_FICHIER");
  if (!port || !fichier) GTEST_SKIP() << "only with a native receiver (emetteur_natif.sh)";
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  // Each variant has its own keys, so datagrams of one run cannot pass for those of the other.
  const auto cles = test::clesDeTest(GetParam() ? 101 : 102);
  VideoSender::Reglages r;
  r.minuteriesFines = GetParam();
  VideoSender e(r);
  const std::uint64_t session = 0x5EED000000000015;
  ASSERT_TRUE(e.init(session, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(*port))));
  ASSERT_TRUE(e.arm(cles.envoiPc, cles.receptionPc, cles.idPc, cles.idTelephone, cles.routage));
  // 20 fragments at 250,000 B/s: about 80 ms after the allowance.
  e.definirConsigne(1000, 1);
  const auto image = test::octetsDeTest(20 * 1200, 5);
  const auto audio = test::octetsDeTest(640, 6);
  ASSERT_EQ(e.deposerImage(image.data(), image.size(), false, true, 77, true), 1u);
  // A key picture's handover returns after its burst, so the full count is already there.
  EXPECT_EQ(e.bilanAppelant().datagrammes, 20);
  ASSERT_TRUE(e.sendAudio(audio.data(), audio.size()));
  e.close();
  // Written under another name and renamed at the end, so the receiver waiting for the file never
  // reads half of it.
  std::ofstream f(std::filesystem::path(*fichier).string() + ".tmp");
  // The flags value 12 is key picture (4) plus held picture (8), matching the arguments given to
  // deposerImage() above.
  f << "cle " << port::ecrireHex(cles.envoiPc, 32) << "\n"
    << "routage " << port::ecrireHex(cles.routage, 32) << "\n"
    << "idpc " << cles.idPc << "\n"
    << "session " << session << "\n"
    << "numero 1\ndrapeaux 12\nmarque 77\n"
    << "image " << port::ecrireHex(image.data(), image.size()) << "\n"
    << "audio " << port::ecrireHex(audio.data(), audio.size()) << "\n";
  // Everything has to be on disk before the file takes its final name.
  f.close();
  std::filesystem::rename(*fichier + ".tmp", *fichier);
}

INSTANTIATE_TEST_SUITE_P(Attente, EmetteurVersNatif, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Minuterie" : "Active"; });

INSTANTIATE_TEST_SUITE_P(Attente, Emetteur, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Minuterie" : "Active"; });

// A host name is refused, not looked up, and so is an address with a part above 255.
TEST(EmetteurSansReseau, InitRefusesAnAddressThatIsNotDottedIpv4) {
  VideoSender e;
  EXPECT_FALSE(e.init(1, "relais.example", 48200));
  EXPECT_FALSE(e.init(1, "1.2.3.256", 48200));
}

// Each undelivered key picture proposes half its size as the new cap, and the lower value wins:
// 1000000 gives 500000, after which 2000000 cannot raise it. Zero or a negative size sets nothing,
// so 3 after 0 still gives 1, the half rounded down.
TEST(EmetteurSansReseau, KeyFrameCapOnlyFalls) {
  VideoSender e;
  EXPECT_EQ(e.cleNonRemise(0), 0);
  EXPECT_EQ(e.cleNonRemise(3), 1);
  VideoSender f;
  EXPECT_EQ(f.cleNonRemise(1'000'000), 500'000);
  EXPECT_EQ(f.cleNonRemise(2'000'000), 500'000);
  EXPECT_EQ(f.cleNonRemise(-4), 500'000);
  EXPECT_EQ(f.plafondCle(), 500'000);
}

}  // namespace

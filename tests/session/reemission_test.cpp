/*
 * Checks the resending of video fragments: which ones leave, when, and which counter records the
 * others. Images are first deposited in a reserve, then a request goes through servir, which sends
 * through a fake transport with simulated time. When second copies are enabled, servir may return
 * a follow-up request that the caller must serve again once it is due. Separate tests cover the
 * deadline formula, the choice of the next piece of work and the bounded queue.
 */
#include "session/reemission.h"

#include <gtest/gtest.h>

#include <vector>

#include "moyens_faux.h"

namespace {

using reemission::Demande;
using test::MoyensFaux;
namespace cpt = session::compteur;

// One self-contained resend setup. The reserve, pacer, fake transport and counters last for the
// whole test, so successive requests see the effects of earlier ones; a test that needs a fresh
// history creates another Atelier.
struct Atelier {
  session::ReserveTranches reserve;
  std::mutex mutexReserve;
  session::Etaleur etaleur;
  MoyensFaux m;
  session::CompteursAtomiques c{};
  reemission::Parametres p;

  // Deposits an image at the current simulated time and returns its bytes for comparison. The
  // pattern depends on image number and offset, so neighbouring fragments differ and a payload cut
  // from the wrong place shows up.
  std::vector<std::uint8_t> deposer(std::uint32_t numero, std::size_t taille,
                                    std::int64_t debit = 100'000) {
    std::vector<std::uint8_t> v(taille);
    for (std::size_t i = 0; i < taille; ++i) v[i] = static_cast<std::uint8_t>(numero * 7 + i * 13);
    paquet_video::Entete e;
    e.session = 0x1122334455667788;
    e.image = numero;
    e.drapeaux = paquet_video::kCle;
    e.nombre = static_cast<std::uint16_t>(paquet_video::nombreTranches(taille));
    e.marque = 99;
    reserve.deposer(e, v.data(), taille, m.t);
    // The rate is set on the stored image after the deposit, and only if the reserve can find it.
    if (auto* im = reserve.image(numero)) im->debit = debit;
    return v;
  }
  // Bit k of the bitmap asks for fragment premier + k. The request is stamped with the current
  // simulated time, from which its deadlines run, so moving m.t before or after this call changes
  // the result.
  Demande demande(std::uint32_t image, std::uint16_t premier, std::uint64_t bitmap) {
    Demande d;
    d.nack = {image, premier, bitmap};
    d.heure = m.t;
    return d;
  }
  std::optional<Demande> servir(const Demande& d, bool sonde = false) {
    return reemission::servir(d, sonde, p, reserve, mutexReserve, etaleur, m, c);
  }
  std::uint64_t n(std::size_t i) const { return c[i].load(); }
};

TEST(Reparation, OnlyFragmentsBelowTheImageCountAreResentWithTheirStoredBytes) {
  Atelier a;
  const auto img = a.deposer(3, 5 * 1200 + 700);  // 6 fragments
  a.m.t += 20'000;
  // Asks for fragments 5, 6 and 7 of an image that has only 0 to 5, so a single send is expected.
  a.servir(a.demande(3, 5, 0b111));
  ASSERT_EQ(a.m.envois.size(), 1u);
  const auto& e = a.m.envois[0];
  EXPECT_EQ(e.entete.image, 3u);
  EXPECT_EQ(e.entete.index, 5);
  EXPECT_EQ(e.entete.nombre, 6);
  EXPECT_EQ(e.entete.drapeaux, paquet_video::kCle);
  EXPECT_EQ(e.entete.marque, 99u);
  EXPECT_EQ(e.entete.session, 0x1122334455667788u);
  EXPECT_EQ(e.charge, std::vector<std::uint8_t>(img.begin() + 6000, img.end()));
  EXPECT_EQ(a.n(cpt::kRenvoyees), 1u);
  // The byte counter includes 74 bytes on top of the 700 of payload.
  EXPECT_EQ(a.n(cpt::kOctetsRenvoyes), 700u + 74);
  EXPECT_EQ(a.reserve.image(3)->dernierRenvoi, e.t);
}

TEST(Reparation, AFragmentIsResentThreeTimesForThePhoneButSecondCopiesStillGo) {
  Atelier a;
  a.p.copies = 2;
  a.deposer(1, 4 * 1200);
  std::vector<Demande> copies;
  for (int k = 0; k < 4; ++k) {
    a.m.t += 30'000;
    // The copies are kept aside rather than served at once. The fourth request finds the fragment
    // already resent three times and returns none.
    if (auto c = a.servir(a.demande(1, 2, 1))) copies.push_back(*c);
  }
  EXPECT_EQ(a.n(cpt::kRenvoyees), 3u);
  EXPECT_EQ(a.n(cpt::kDejaTroisFois), 1u);
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) {
    // Time only moves forward: the first copy was due 40 ms after the deposit, but the four
    // requests have already taken the clock to at least 120 ms.
    a.m.t = std::max(a.m.t, c.echeance);
    a.servir(c);
  }
  EXPECT_EQ(a.n(cpt::kSecondesCopies), 3u);
  EXPECT_EQ(a.n(cpt::kRenvoyees), 3u);
  EXPECT_EQ(a.m.envois.size(), 6u);
}

TEST(Reparation, SecondCopyNamesWhatWasResentAndComesTenMillisecondsLater) {
  Atelier a;
  a.p.copies = 2;
  a.p.rttMs = 30;
  a.deposer(9, 12 * 1200);
  const Demande d = a.demande(9, 0, (1u << 3) | (1u << 9));
  const auto copie = a.servir(d);
  ASSERT_TRUE(copie);
  EXPECT_EQ(copie->nature, reemission::kCopie);
  EXPECT_EQ(copie->nack.image, 9u);
  EXPECT_EQ(copie->nack.premier, 0);
  // The bitmap keeps its positions relative to premier, so the copy covers exactly fragments 3 and
  // 9.
  EXPECT_EQ(copie->nack.bitmap, (1u << 3) | (1u << 9));
  EXPECT_EQ(copie->echeance, a.m.t + 10'000);
  // 80 ms window - 30 ms round trip - 5 ms margin = 45 ms, counted from the original request and
  // not from the copy's due time.
  EXPECT_EQ(copie->limite, d.heure + 45'000);  // rtt 30 ms
  EXPECT_EQ(copie->heure, d.heure);
  // One copy per resend: counted apart, resend counts untouched.
  a.m.t = copie->echeance;
  EXPECT_FALSE(a.servir(*copie));
  EXPECT_EQ(a.n(cpt::kSecondesCopies), 2u);
  EXPECT_EQ(a.n(cpt::kRenvoyees), 2u);
  // The copy leaves the fragment's own resend count at 1, so it does not use up one of the three
  // allowed resends.
  EXPECT_EQ(a.reserve.tranche(*a.reserve.image(9), 3)->renvois, 1);
}

TEST(Reparation, OneCopyPerFragmentMakesNoSecondCopy) {
  Atelier a;
  a.deposer(9, 12 * 1200);
  EXPECT_FALSE(a.servir(a.demande(9, 0, 0b11)));
  EXPECT_EQ(a.n(cpt::kRenvoyees), 2u);
}

TEST(Reparation, DeadlinesFollowTheRoundTrip) {
  struct Cas {
    std::uint16_t rtt;
    std::int64_t dernier;
    std::int64_t attendu;
  };
  const std::int64_t t = 1'000'000;
  // The rows fit a window W of 80 ms at a round trip of 30, 160 at 80 and 400 at 200; a round trip
  // of 0 gives 150. In the fifth row L + W = t + 100 ms beats T + W - rtt = t + 50 ms, giving t +
  // 95 ms; in the last, L is too old to matter.
  const Cas cas[] = {
      {0, 0, t + 145'000},   {30, 0, t + 45'000},  {80, 0, t + 75'000},
      {200, 0, t + 195'000},
      // A recent resend moves the window: max(T + W - rtt, L + W) - 5 ms.
      {30, t + 20'000, t + 20'000 + 80'000 - 5'000},
      {30, t - 500'000, t + 45'000},
  };
  for (const auto& c : cas)
    EXPECT_EQ(reemission::limiteTranche(t, c.rtt, c.dernier), c.attendu) << c.rtt << " " << c.dernier;
}

TEST(Reparation, EveryResendLeavesBeforeItsDeadline) {
  for (std::uint16_t rtt : {0, 30, 200}) {
    Atelier a;
    a.p.rttMs = rtt;
    a.p.kbps = 5000;
    a.deposer(4, 40 * 1200);
    const Demande d = a.demande(4, 0, (std::uint64_t{1} << 40) - 1);
    a.servir(d);
    // Each of the 40 fragments is either sent or counted as too late; none may vanish.
    EXPECT_EQ(a.m.envois.size() + a.n(cpt::kHorsDelai), 40u) << rtt;
    EXPECT_GT(a.m.envois.size(), 4u) << rtt;
    for (const auto& e : a.m.envois) EXPECT_LE(e.t, reemission::limiteTranche(d.heure, rtt, 0)) << rtt;
  }
}

// The late request is counted once, not per fragment, and sends nothing. Adding the 0.33 s of
// sending to the image's age gives about 0.83 s in the accepted case and 1.03 s in the refused
// one.
TEST(Reparation, RequestsThatCannotFinishBeforeTheImageExpiresAreDroppedWhole) {
  // 20 full fragments at 62,500 B/s: about 0.33 s beyond the allowance.
  for (const auto& [apres, tardive] : {std::pair{500'000, false}, std::pair{700'000, true}}) {
    Atelier a;
    a.p.kbps = 1000;
    a.p.rttMs = 250;
    a.deposer(5, 20 * 1200, 100'000);
    a.m.t += apres;
    a.servir(a.demande(5, 0, (1u << 20) - 1));
    EXPECT_EQ(a.n(cpt::kDemandeTardive), tardive ? 1u : 0u) << apres;
    EXPECT_EQ(a.m.envois.empty(), tardive) << apres;
  }
}

TEST(Reparation, AgedImageIsNotDroppedWholeButEachFragmentIsTooOld) {
  Atelier a;
  a.deposer(6, 5 * 1200);
  a.m.t += 1'200'000;
  a.servir(a.demande(6, 0, 0b11111));
  EXPECT_EQ(a.n(cpt::kDemandeTardive), 0u);
  EXPECT_EQ(a.n(cpt::kTropVieille), 5u);
  EXPECT_TRUE(a.m.envois.empty());
}

// At 62 B/s one full fragment of 1,274 bytes needs about 20 s, far beyond the 100 ms limit set by
// hand on the copy. Four fragments fit the allowance and leave; the other four are skipped.
TEST(Reparation, FragmentsThatWouldMissTheirDeadlineAreSkipped) {
  Atelier a;
  a.p.kbps = 1;  // 62 B/s: only the allowance can leave in time
  a.deposer(2, 8 * 1200, 0);
  Demande copie = a.demande(2, 0, 0xFF);
  copie.nature = reemission::kCopie;
  copie.limite = a.m.t + 100'000;
  a.servir(copie);
  EXPECT_EQ(a.m.envois.size(), 4u);
  EXPECT_EQ(a.n(cpt::kHorsDelai), 4u);
}

// Images 3 and 259 share a slot because their numbers differ by 256. Once 259 has replaced 3,
// asking for 3 or 515 must not return its bytes.
TEST(Reparation, ImagesAreKnownByTheirWholeNumberNotTheirSlot) {
  Atelier a;
  a.deposer(3, 1200);
  a.deposer(3 + 256, 1200);
  a.servir(a.demande(3, 0, 1));
  EXPECT_EQ(a.n(cpt::kImageInconnue), 1u);
  a.servir(a.demande(3 + 512, 0, 1));
  a.servir(a.demande(77, 0, 1));  // never deposited
  EXPECT_EQ(a.n(cpt::kImageInconnue), 3u);
  a.servir(a.demande(3 + 256, 0, 1));
  ASSERT_EQ(a.m.envois.size(), 1u);
  EXPECT_EQ(a.m.envois[0].entete.image, 3u + 256);
}

TEST(Reparation, AFragmentStaysInTheRingFor4096LaterFragments) {
  for (const auto& [suivantes, garde] : {std::pair{4096, true}, std::pair{4097, false}}) {
    Atelier a;
    a.deposer(1, 2 * 1200);  // global numbers 0 and 1
    // Later images of 1 fragment each push the ring forward.
    int reste = suivantes - 1;
    // Grouping up to 873 fragments per image takes only five images, so image 1 keeps its slot and
    // the fragment ring alone decides the outcome.
    for (std::uint32_t numero = 2; reste > 0; ++numero) {
      const int n = std::min(reste, 873);
      a.deposer(numero, static_cast<std::size_t>(n) * 1200);
      reste -= n;
    }
    // Fragment 1 (g = 1): count - g = suivantes.
    EXPECT_EQ(a.reserve.compte() - 1, static_cast<std::uint64_t>(suivantes));
    a.servir(a.demande(1, 1, 1));
    EXPECT_EQ(a.m.envois.size(), garde ? 1u : 0u) << suivantes;
    EXPECT_EQ(a.n(cpt::kPlusGardee), garde ? 0u : 1u) << suivantes;
  }
}

TEST(Reparation, StopInterruptsTheRequestBeforeItsNextFragment) {
  Atelier a;
  a.deposer(8, 10 * 1200);
  // The fake asks for a stop after two sends; the eight remaining fragments stay unsent and the
  // interruption counts once.
  a.m.arretApres = 2;
  a.servir(a.demande(8, 0, 0x3FF));
  EXPECT_EQ(a.m.envois.size(), 2u);
  EXPECT_EQ(a.n(cpt::kInterrompues), 1u);
}

TEST(Reparation, FailedSendsAreCountedAsFailures) {
  Atelier a;
  a.deposer(8, 3 * 1200);
  a.m.issue = session::Envoi::kEchec;
  a.servir(a.demande(8, 0, 0b111));
  // A failed send does not end the request: all three fragments are tried, and none counts as
  // resent.
  EXPECT_EQ(a.n(cpt::kEchecs), 3u);
  EXPECT_EQ(a.n(cpt::kRenvoyees), 0u);
}

TEST(Reparation, PickOrderRequestsThenDueCopiesThenTheTailProbe) {
  reemission::Travail t;
  session::CompteursAtomiques c{};
  Demande copie;
  copie.nature = reemission::kCopie;
  copie.echeance = 1000;
  t.copies.ajouter(copie);
  t.sondeEnAttente = true;
  t.sondeImage = 4;
  t.sondeTranche = 9;
  t.sondeEcheance = 500;
  Demande tel;
  tel.nack = {1, 0, 1};
  t.demandes.ajouter(tel);

  // A picked item leaves the queue, so each call sees only what remains. The phone's request has
  // no due time and goes first.
  auto ch = reemission::choisir(t, 100, c);
  ASSERT_TRUE(ch.demande);
  EXPECT_EQ(ch.demande->nack.image, 1u);
  ch = reemission::choisir(t, 100, c);
  EXPECT_FALSE(ch.demande);
  // With nothing due, the result gives the earliest pending time: the probe's 500, ahead of the
  // copy's 1000.
  EXPECT_EQ(ch.reveil, 500);
  ch = reemission::choisir(t, 600, c);
  ASSERT_TRUE(ch.demande);
  EXPECT_TRUE(ch.sonde);
  EXPECT_EQ(ch.demande->nack, (contract::NackTranches{4, 9, 1}));
  // The probe is stamped when it is picked, not with its due time of 500.
  EXPECT_EQ(ch.demande->heure, 600);
  EXPECT_EQ(c[cpt::kSondes].load(), 1u);
  ch = reemission::choisir(t, 600, c);
  EXPECT_FALSE(ch.demande);
  EXPECT_EQ(ch.reveil, 1000);
  ch = reemission::choisir(t, 1000, c);
  ASSERT_TRUE(ch.demande);
  EXPECT_EQ(ch.demande->nature, reemission::kCopie);
  ch = reemission::choisir(t, 1000, c);
  // Nothing is pending any more, so there is no time to wake for.
  EXPECT_EQ(ch.reveil, INT64_MAX);
}

TEST(Reparation, TailProbeObeysTheRulesAndMakesNoSecondCopy) {
  Atelier a;
  a.p.copies = 2;
  a.deposer(2, 3 * 1200);
  // The returned copies are dropped on purpose; the three direct resends alone reach the limit.
  for (int k = 0; k < 3; ++k) a.servir(a.demande(2, 2, 1));
  EXPECT_EQ(a.n(cpt::kRenvoyees), 3u);
  Atelier b;
  b.p.copies = 2;
  b.deposer(2, 3 * 1200);
  EXPECT_FALSE(b.servir(b.demande(2, 2, 1), /*sonde=*/true));
  EXPECT_EQ(b.n(cpt::kRenvoyees), 1u);
  // A probe for a fragment already resent three times sends nothing.
  a.m.envois.clear();
  a.servir(a.demande(2, 2, 1), true);
  EXPECT_TRUE(a.m.envois.empty());
  EXPECT_EQ(a.n(cpt::kDejaTroisFois), 1u);
}

TEST(Reparation, QueuesHoldSixteenAndDropTheOldest) {
  reemission::File f;
  for (std::uint32_t i = 1; i <= 16; ++i) {
    Demande d;
    d.nack.image = i;
    EXPECT_FALSE(f.ajouter(d));
  }
  Demande d;
  d.nack.image = 17;
  // ajouter returns true when it had to drop an entry. Image 1 goes, the size stays at 16 and
  // image 2 becomes the oldest.
  EXPECT_TRUE(f.ajouter(d));
  EXPECT_EQ(f.taille(), 16u);
  EXPECT_EQ(f.retirer().nack.image, 2u);
}

}  // namespace

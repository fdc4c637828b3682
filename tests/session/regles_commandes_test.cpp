/*
 * Checks the command-channel rules with plain values: duplicate numbers, what a paused phone may
 * send, STUN and punching windows, and resend cadences. Times are passed in as arguments, so no
 * test sleeps. Two calling styles coexist. aEnvoyer only asks and envoye records the send, whereas
 * stunDu, percementDu and tenter move their own state forward when they answer true.
 */
#include <gtest/gtest.h>

#include "session/messages_commande.h"
#include "session/regles_commandes.h"

namespace {

using commandes::Doublons;

TEST(Doublons, EachNumberOnceAndTheFloorAfter513) {
  Doublons d;
  EXPECT_TRUE(d.admettre(7));
  EXPECT_FALSE(d.admettre(7));
  for (std::uint32_t n = 1; n <= 513; ++n) {
    // 7 is already in the set, so skipping it makes 513 the 513th number admitted, which triggers
    // the prune.
    if (n != 7) {
      EXPECT_TRUE(d.admettre(n)) << n;
    }
  }
  // The 513th number pruned everything below 513 - 256.
  EXPECT_EQ(d.plancher(), 257u);
  // The floor itself is kept: 257 to 513 is 257 numbers.
  EXPECT_EQ(d.taille(), 257u);
  EXPECT_FALSE(d.admettre(256));
  // 256 is refused for being below the floor, 300 for still being remembered.
  EXPECT_FALSE(d.admettre(300));
  EXPECT_TRUE(d.admettre(514));
}

TEST(Doublons, SmallNumbersFloorAtZero) {
  Doublons d;
  // 513 numbers, the last one small: its floor would be below 0.
  for (std::uint32_t n = 1000; n < 1512; ++n) ASSERT_TRUE(d.admettre(n));
  // 1000 to 1511 are 512 numbers, so 3 is the 513th. 3 - 256 would wrap around in unsigned
  // arithmetic, hence the clamp to 0; nothing is below that floor, so all 513 numbers stay.
  EXPECT_TRUE(d.admettre(3));
  EXPECT_EQ(d.plancher(), 0u);
  EXPECT_EQ(d.taille(), 513u);
}

// A late, lower number that triggers the prune must not lower the floor:
// numbers pruned earlier would come back and a delayed copy from the other
// path would act twice.
TEST(Doublons, TheFloorNeverMovesBackwards) {
  Doublons d;
  for (std::uint32_t n = 1001; n <= 2025; n += 2) ASSERT_TRUE(d.admettre(n));
  // The odd numbers from 1001 to 2025 are 513 in all, so the last one prunes and leaves 129 of
  // them, 1769 to 2025.
  ASSERT_EQ(d.plancher(), 2025u - 256);
  // Refills the set up to its limit so that the next admission has to prune.
  for (std::uint32_t n = 3000; d.taille() < Doublons::kTailleMax; ++n) ASSERT_TRUE(d.admettre(n));
  EXPECT_TRUE(d.admettre(1770));  // new, above the floor, and it prunes
  // Computed from 1770 the floor would be 1514, and 1601, already applied and then pruned, would
  // be admitted again.
  EXPECT_EQ(d.plancher(), 1769u);
  EXPECT_FALSE(d.admettre(1601));  // applied before the first prune
  // 1768 is even and was never offered; being below the floor is enough to refuse it.
  EXPECT_FALSE(d.admettre(1769 - 1));
}

TEST(Retenue, WhatAPausedPhoneMayStillSend) {
  struct Cas {
    std::uint8_t nature;
    commandes::Retenue enPause;
  };
  using R = commandes::Retenue;
  // Expected verdicts while paused. 99 stands for a number without a rule of its own and falls
  // into autre, as 3 does.
  const Cas cas[] = {{3, R::autre},  {4, R::touches}, {5, R::touches},  {6, R::passe},
                     {7, R::passe},  {8, R::passe},   {10, R::touches}, {15, R::passe},
                     {16, R::passe}, {17, R::fenetre}, {19, R::manette}, {21, R::passe},
                     {22, R::passe}, {24, R::passe},  {25, R::touches}, {99, R::autre}};
  for (const Cas& c : cas) {
    EXPECT_EQ(commandes::retenue(c.nature, true), c.enPause) << int(c.nature);
    // Without a pause nothing is held back, not even 99, so this function is no filter for unknown
    // types.
    EXPECT_EQ(commandes::retenue(c.nature, false), R::passe) << int(c.nature);
  }
}

constexpr std::int64_t ms = commandes::kNsParMs;

TEST(Fenetres, StunForTwoSecondsPunchingForSixBothEvery250Ms) {
  const std::int64_t t0 = 1'000'000 * ms;
  commandes::Fenetres f(t0);
  std::vector<std::int64_t> stun, percement;
  // Polls every 10 ms and runs one second past the longer window, so a window that failed to close
  // would add entries.
  for (std::int64_t t = t0; t <= t0 + 7000 * ms; t += 10 * ms) {
    if (f.stunDu(t, true)) stun.push_back((t - t0) / ms);
    if (f.percementDu(t, true)) percement.push_back((t - t0) / ms);
  }
  // Both ends count: 2000 / 250 + 1 = 9 sends here, and 6000 / 250 + 1 = 25 for the punching
  // below.
  EXPECT_EQ(stun, (std::vector<std::int64_t>{0, 250, 500, 750, 1000, 1250, 1500, 1750, 2000}));
  ASSERT_EQ(percement.size(), 25u);
  EXPECT_EQ(percement.front(), 0);
  EXPECT_EQ(percement.back(), 6000);
  commandes::Fenetres g(t0);
  EXPECT_FALSE(g.stunDu(t0, false));
  EXPECT_FALSE(g.percementDu(t0, false));  // unarmed: no punching
  // The refused call at t0 did not count as a send; otherwise this one, only 100 ms later, would
  // fall inside the 250 ms period.
  EXPECT_TRUE(g.percementDu(t0 + 100 * ms, true));
}

TEST(Stun, RequestsAnsweredOnlyWhilePunchingSuccessOnlyFromTheServer) {
  using S = commandes::SuiteStun;
  struct Cas {
    commandes::MessageStun m;
    bool percement, stunActif;
    S attendu;
  };
  const commandes::MessageStun requete{true, false, false, false};
  const commandes::MessageStun succes{false, true, true, true};
  // Each variant clears a single flag of the accepted success, and its row has both windows open,
  // so that flag alone explains the refusal.
  commandes::MessageStun autreSource = succes;
  autreSource.depuisLeServeur = false;
  commandes::MessageStun autreTransaction = succes;
  autreTransaction.notreTransaction = false;
  const Cas cas[] = {
      {requete, true, false, S::repondre},
      {requete, false, true, S::ignorer},
      {succes, false, true, S::lireAdresse},
      {succes, true, false, S::ignorer},  // STUN already done
      {autreSource, true, true, S::ignorer},
      {autreTransaction, true, true, S::ignorer},
      {commandes::MessageStun{}, true, true, S::ignorer},  // another message type
  };
  for (std::size_t i = 0; i < std::size(cas); ++i)
    EXPECT_EQ(commandes::suiteStun(cas[i].m, cas[i].percement, cas[i].stunActif), cas[i].attendu) << i;
  const std::int64_t t0 = 5000 * ms;
  const commandes::Fenetres f(t0);
  EXPECT_FALSE(f.percementOuvert(t0, false));
  // The window includes its last instant, 6000 ms, and is closed one nanosecond later.
  EXPECT_TRUE(f.percementOuvert(t0 + 6000 * ms, true));
  EXPECT_FALSE(f.percementOuvert(t0 + 6000 * ms + 1, true));
}

TEST(Cadences, StatusCopyThroughTheRelayAfter2999MsOfDirectSilence) {
  EXPECT_FALSE(commandes::copieParLeRelais(false, 1000, 3999));
  // 4000 - 1000 = 3000 ms of silence is enough, 2999 is not. A last-heard time of -1 means never,
  // and must not be read as a very long silence.
  EXPECT_TRUE(commandes::copieParLeRelais(false, 1000, 4000));
  EXPECT_FALSE(commandes::copieParLeRelais(true, 1000, 9000));   // already through the relay
  EXPECT_FALSE(commandes::copieParLeRelais(false, -1, 9000));    // the phone never spoke
}

TEST(Cadences, CursorShapeFirstThenChangesAfter16MsOrEvery500) {
  commandes::EnvoiForme f;
  EXPECT_TRUE(f.aEnvoyer(3, 0));
  f.envoye(3, 0);
  // A changed shape needs strictly more than 16 ms since the recorded send, an unchanged one
  // strictly more than 500.
  EXPECT_FALSE(f.aEnvoyer(4, 16));
  EXPECT_TRUE(f.aEnvoyer(4, 17));
  EXPECT_FALSE(f.aEnvoyer(3, 500));
  EXPECT_TRUE(f.aEnvoyer(3, 501));
}

TEST(Cadences, PointerReportFirstForcedChangedOrEvery500) {
  commandes::EnvoiPointeur p;
  commandes::EnvoiPointeur::Corps a{}, b{};
  b[3] = 1;
  EXPECT_TRUE(p.aEnvoyer(a, false, 0));
  p.envoye(a, 0);
  EXPECT_FALSE(p.aEnvoyer(a, false, 500));
  EXPECT_TRUE(p.aEnvoyer(a, false, 501));
  // Time may go back to 1 here because the previous questions recorded nothing: the last send is
  // still a at 0. Only the force flag explains this answer, and only the changed body the next.
  EXPECT_TRUE(p.aEnvoyer(a, true, 1));
  EXPECT_TRUE(p.aEnvoyer(b, false, 1));
}

TEST(Cadences, LayoutLettersFirstChangedOrEveryTwoSeconds) {
  commandes::EnvoiLettres l;
  const commandes::EnvoiLettres::Lettres wasd{'W', 'A', 'S', 'D'}, zqsd{'Z', 'Q', 'S', 'D'};
  EXPECT_TRUE(l.aEnvoyer(wasd, 0));
  l.envoye(wasd, 0);
  EXPECT_FALSE(l.aEnvoyer(wasd, 2000));
  EXPECT_TRUE(l.aEnvoyer(wasd, 2001));
  EXPECT_TRUE(l.aEnvoyer(zqsd, 250));
  // Counts the calls to envoye, not the positive answers of aEnvoyer.
  EXPECT_EQ(l.envoyes(), 1u);
}

TEST(Cadences, EveryPeriodFromTheLastRun) {
  commandes::Cadence c(1000 * ms, 0);
  EXPECT_FALSE(c.tenter(999 * ms));
  EXPECT_TRUE(c.tenter(1000 * ms));
  // The accepted run at 1000 became the new reference, so only 999 ms have passed.
  EXPECT_FALSE(c.tenter(1999 * ms));
  EXPECT_TRUE(c.tenter(2500 * ms));
  // Selects the first of each group of 50, as 1 and 51 show; a count of 0 is not announced.
  EXPECT_TRUE(commandes::aDire(1, 50));
  EXPECT_FALSE(commandes::aDire(50, 50));
  EXPECT_TRUE(commandes::aDire(51, 50));
  EXPECT_FALSE(commandes::aDire(0, 50));
}

}  // namespace

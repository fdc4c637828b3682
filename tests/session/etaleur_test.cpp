#include "session/etaleur.h"

#include <gtest/gtest.h>

#include <numeric>

#include "moyens_faux.h"
#include "session/emission.h"

namespace {

using session::Etaleur;
using test::MoyensFaux;

TEST(Etaleur, AllowanceLetsFourFullDatagramsLeaveAtOnceThenTheRateHolds) {
  Etaleur e;
  const std::int64_t t0 = 5'000'000;
  e.debuterRafale(t0, 1'250'000);
  EXPECT_EQ(e.origine(), t0 - std::int64_t{5096} * 1000000 / 1'250'000);
  for (int k = 0; k < 10; ++k) {
    const std::int64_t due = e.echeance(1274);
    EXPECT_EQ(due <= t0, k < 4) << k;
    e.envoye(1274, std::max(due, t0));
  }
  // Ten datagrams of 1274 bytes at 1.25 MB/s: 10.19 ms of schedule.
  EXPECT_EQ(e.prochaine(), e.origine() + std::int64_t{12740} * 1000000 / 1'250'000);
}

TEST(Etaleur, TimelineCarriesAcrossBackToBackBursts) {
  Etaleur e;
  e.debuterRafale(0, 100'000);
  for (int k = 0; k < 20; ++k) e.envoye(1000, 0);  // 200 ms of schedule in hand
  const std::int64_t fin = e.prochaine();
  EXPECT_EQ(fin, e.origine() + 200'000);
  // A burst started before the schedule ran out starts where it ends.
  e.debuterRafale(50'000, 100'000);
  EXPECT_EQ(e.origine(), std::min<std::int64_t>(fin, 50'000));
  // After a long pause only the allowance is given back.
  Etaleur f;
  f.debuterRafale(0, 100'000);
  f.envoye(1000, 0);
  f.debuterRafale(10'000'000, 100'000);
  EXPECT_EQ(f.origine(), 10'000'000 - std::int64_t{5096} * 1000000 / 100'000);
}

TEST(Etaleur, RateNeverBelowOne) {
  Etaleur e;
  e.debuterRafale(100, 0);
  EXPECT_EQ(e.debit(), 1);
}

struct CasDebit {
  std::int64_t fil;
  std::int32_t kbps, ips;
  std::int64_t plafond;
  bool cle;
  std::int64_t attendu;
};

TEST(Etaleur, EmissionRateFormula) {
  const CasDebit cas[] = {
      {12740, 5000, 30, 0, false, 1'250'000},         // twice the target wins
      {12740, 100, 30, 0, false, 382'200},            // the 30-fps spread wins
      {12740, 100, 60, 0, false, 382'200},            // frame rate counted up to 30
      {12740, 100, 10, 0, false, 127'400},            // below 30 it follows the rate
      {1074, 0, 0, 0, false, 1074},                   // K = 0, F = 0
      {1074, 0, 0, 0, true, 1074},                    // no cap: unchanged
      {100'000, 0, 30, 10, true, 750'000},            // cap below 7.5 x wire
      {100'000, 0, 30, 1'000'000, true, 1'000'000},   // cap between: the cap
      {100'000, 0, 30, 10'000'000, true, 3'000'000},  // cap above: no effect
      {100'000, 5000, 30, 10, true, 1'250'000},       // twice the target stays the floor
      {100'000, 0, 30, 10, false, 3'000'000},         // only key frames are capped
  };
  for (const auto& c : cas)
    EXPECT_EQ(session::debitEmission(c.fil, c.kbps, c.ips, c.plafond, c.cle), c.attendu)
        << c.fil << " " << c.kbps << " " << c.ips << " " << c.plafond << " " << c.cle;
}

TEST(Etaleur, RepairRate) {
  EXPECT_EQ(session::debitReparation(1000, 100'000), 62'500);
  EXPECT_EQ(session::debitReparation(1000, 200'000), 100'000);
  EXPECT_EQ(session::debitReparation(0, 0), 1);
  EXPECT_EQ(session::debitReparation(-5, 3), 1);
}

std::vector<std::uint8_t> octetsImage(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

TEST(Etaleur, ImageLeavesOnItsScheduleAndCarriesOnAcrossImages) {
  MoyensFaux m;
  Etaleur e;
  const auto img = octetsImage(12000);
  paquet_video::Entete en;
  en.image = 7;
  en.nombre = 10;
  int scellees = 0;
  const std::int64_t debit = session::debitEmission(12740, 5000, 30, 0, false);
  const std::int64_t t0 = m.t;
  const auto b = session::etalerImage(en, img.data(), img.size(), debit, e, m, [&] { ++scellees; });
  ASSERT_EQ(m.envois.size(), 10u);
  EXPECT_EQ(scellees, 1);
  EXPECT_EQ(b.datagrammes, 10);
  EXPECT_EQ(b.octets, 12740u);
  EXPECT_EQ(b.debit, 1'250'000);
  std::int64_t cumul = 0;
  for (std::size_t k = 0; k < 10; ++k) {
    cumul += 1274;
    const std::int64_t du = e.origine() + cumul * 1000000 / debit;
    EXPECT_EQ(m.envois[k].t, std::max(du, t0)) << k;  // never late on a simulated clock
    EXPECT_EQ(m.envois[k].entete.index, k);
    EXPECT_EQ(m.envois[k].n, 1200u);
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(m.envois[k].t, t0);
  EXPECT_EQ(b.duree, m.envois.back().t - t0);
  // The next image queued right behind starts where this schedule ends.
  const std::int64_t fin = e.prochaine();
  m.envois.clear();
  session::etalerImage(en, img.data(), img.size(), debit, e, m, [] {});
  EXPECT_EQ(e.origine(), std::min(fin, m.envois.front().t));
}

TEST(Etaleur, FailuresAreCountedAndTheFirstSealedRecordsTheRate) {
  MoyensFaux m;
  m.issue = session::Envoi::kEchec;
  Etaleur e;
  const auto img = octetsImage(2500);
  int scellees = 0;
  auto b = session::etalerImage({}, img.data(), img.size(), 1000, e, m, [&] { ++scellees; });
  EXPECT_EQ(b.echecs, 3);
  EXPECT_EQ(b.datagrammes, 0);
  EXPECT_EQ(scellees, 1);  // sealed, not sent
  m.issue = session::Envoi::kNonScelle;
  scellees = 0;
  b = session::etalerImage({}, img.data(), img.size(), 1000, e, m, [&] { ++scellees; });
  EXPECT_EQ(b.echecs, 3);
  EXPECT_EQ(scellees, 0);
}

TEST(Etaleur, StopEndsTheBurstBeforeTheNextFragment) {
  MoyensFaux m;
  m.arretApres = 3;
  Etaleur e;
  const auto img = octetsImage(100 * 1200);
  const auto b = session::etalerImage({}, img.data(), img.size(), 1074, e, m, [] {});
  EXPECT_EQ(b.datagrammes, 3);
}

}  // namespace

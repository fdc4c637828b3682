// The video thread's waits on a manual clock: every nap of the loop goes
// through the session's `dormir`, which here moves the clock by the nap, so
// the sequence of naps is the loop's schedule, exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/displays.h"
#include "fake_session_entourage.h"
#include "session/session.h"
#include "support.h"
#include "video/capture_script_linux.h"

namespace {

using namespace std::chrono_literals;

// Runs a StreamSession on a manual clock: each nap the session asks for is recorded in
// microseconds and moves the clock at once, so seconds of schedule pass in little real time. The
// tests start it, wait in real time for a log line or a nap count, and then count naps of an exact
// length. An exact count is taken only after the session is stopped, because the loop goes on
// napping until then.
class BoucleHorlogee {
 public:
  BoucleHorlogee() {
    capture_script::reinitialiser();
    capture_script::ecranUnique(320, 180);
    capture_script::horloge(&h_);
  }
  ~BoucleHorlogee() {
    // Members are destroyed in reverse order, so h_, m_ and sommes_ go before s. The session is
    // stopped here first because its nap callback uses all three.
    if (s) s->stop();
    capture_script::horloge(nullptr);
  }

  void demarrer(std::vector<DisplayInfo> ecrans, bool armer) {
    session::Entourage e;
    e.horloge = &h_;
    e.dormir = [this](std::chrono::microseconds d) {
      {
        // The lock covers only the push: sommes() copies the list from the test's thread
        // meanwhile.
        std::lock_guard<std::mutex> l(m_);
        sommes_.push_back(d.count());
      }
      h_.avancer(d);
      std::this_thread::yield();
    };
    // No command thread: the test plays the phone's side on the session.
    e.corpsCommandes = [](StreamSession& s) {
      while (s.patienter(10ms)) {
      }
    };
    s = std::make_unique<StreamSession>(0x22, "127.0.0.1", 9, 9, std::move(ecrans), nullptr,
                                        std::move(e));
    // Arming comes before start(), so an armed loop never runs a first pass unarmed.
    if (armer) {
      std::array<std::uint8_t, 32> a{}, b{}, r{};
      a.fill(1);
      b.fill(2);
      r.fill(3);
      s->arm(a.data(), b.data(), 1, 2, r.data());
    }
    s->start();
  }

  // Waits (real time, bounded) until the log has `ligne`.
  bool attendreLigne(const std::string& ligne, std::chrono::seconds delai = 20s) {
    // The deadline is on the real clock, since the manual one can run through many seconds while
    // the test sleeps once.
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
      if (journal.contient(ligne)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::int64_t> sommes() {
    std::lock_guard<std::mutex> l(m_);
    return sommes_;
  }
  std::size_t combien(std::int64_t us) {
    const auto v = sommes();
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), us));
  }

  test::JournalDepuis journal;
  std::unique_ptr<StreamSession> s;

 private:
  test::HorlogeManuelle h_;
  std::mutex m_;
  std::vector<std::int64_t> sommes_;
};

TEST(AttentesBoucleVideo, UnarmedTheLoopNapsTwentyMillisecondsAndOpensNothing) {
  BoucleHorlogee b;
  b.demarrer(enumerateDisplays(), false);
  const auto fin = std::chrono::steady_clock::now() + 10s;
  // Fifty naps of 20000 us are one second of the manual clock.
  while (b.combien(20000) < 50 && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(2ms);
  b.s->stop();
  const auto v = b.sommes();
  // The size is asserted first because all_of is true on an empty list.
  ASSERT_GE(v.size(), 50u);
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::int64_t d) { return d == 20000; }));
  EXPECT_EQ(capture_script::compteurs().inits, 0);
  EXPECT_FALSE(b.journal.contient("premiere ouverture"));
}

TEST(AttentesBoucleVideo, FirstOpeningTwoSecondsAfterArmingWithoutAnnouncements) {
  BoucleHorlogee b;
  b.demarrer(enumerateDisplays(), true);
  ASSERT_TRUE(b.attendreLigne("premiere ouverture"));
  b.s->stop();
  // 5 ms polls from the arming until 2000 ms have passed: 400 of them.
  EXPECT_EQ(b.combien(5000), 400u);
  EXPECT_TRUE(b.journal.contient(
      "premiere ouverture 2000 ms apres l'armement — formats NON annonces (h264), capacite de "
      "decodage NON annoncee (1080 lignes, 1920x1080 a 30 im/s)"));
}

TEST(AttentesBoucleVideo, AnnouncementsOpenAtOnce) {
  BoucleHorlogee b;
  b.demarrer(enumerateDisplays(), true);
  // The loop is already running when these flags are set, so some 5 ms polls may come first. The
  // test therefore expects fewer than 400, not zero.
  b.s->formatsAnnonces = true;
  b.s->capaciteAnnoncee = true;
  ASSERT_TRUE(b.attendreLigne("session: chaine d'encodage"));
  b.s->stop();
  EXPECT_LT(b.combien(5000), 400u);
  EXPECT_TRUE(b.journal.contient("formats annonces, capacite de decodage annoncee"));
}

TEST(AttentesBoucleVideo, AFailedCaptureIsRetriedEverySecondAndTheSuccessCountsTheStreak) {
  BoucleHorlogee b;
  // Failures are scripted after the fixture is built, as its constructor resets the capture
  // script, and before the loop starts. Attempts 1 and 2 fail and the third succeeds, which gives
  // two naps of 1000000 us.
  capture_script::echecInit(1, static_cast<std::int32_t>(0x887A0004u));
  capture_script::echecInit(2, static_cast<std::int32_t>(0x887A0004u));
  b.demarrer(enumerateDisplays(), true);
  b.s->formatsAnnonces = true;
  b.s->capaciteAnnoncee = true;
  ASSERT_TRUE(b.attendreLigne("session: ouverture reussie apres 2 essai(s) en echec"));
  b.s->stop();
  EXPECT_EQ(b.combien(1000000), 2u);
  // The same failure twice in a row is logged once.
  EXPECT_EQ(b.journal.occurrences("session: ouverture impossible (ecran 0, 320x180) — capture "
                                  "(0x887A0004), nouvel essai chaque seconde"),
            1);
}

TEST(AttentesBoucleVideo, APausedPhoneGetsFiftyMillisecondNapsAndTheEndOfThePauseRebuilds) {
  BoucleHorlogee b;
  b.demarrer(enumerateDisplays(), true);
  // The pause is set before the announcements, which let the loop open at once, so it already
  // holds when the chain opens.
  b.s->pauseTelephone = true;
  b.s->formatsAnnonces = true;
  b.s->capaciteAnnoncee = true;
  ASSERT_TRUE(b.attendreLigne("session: chaine d'encodage"));
  const auto fin = std::chrono::steady_clock::now() + 10s;
  while (b.combien(50000) < 20 && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(2ms);
  EXPECT_GE(b.combien(50000), 20u);
  b.s->pauseTelephone = false;
  EXPECT_TRUE(b.attendreLigne("session: boucle video reconstruite — image reprise apres une pause"));
  b.s->stop();
}

TEST(AttentesBoucleVideo, NoDisplayToShowIsLoggedOnceAndMarksTheSession) {
  BoucleHorlogee b;
  b.demarrer({}, true);
  b.s->formatsAnnonces = true;
  b.s->capaciteAnnoncee = true;
  ASSERT_TRUE(b.attendreLigne("aucun ecran dans la liste de la session"));
  const auto fin = std::chrono::steady_clock::now() + 5s;
  // The flag is polled separately, so the test does not rely on it being set before the line is
  // logged.
  while (!b.s->sansImage.load() && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(b.s->sansImage.load());
  // Naps take almost no real time, so 50 ms leaves room for many more passes, and a line logged on
  // each pass would show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.journal.occurrences("aucun ecran dans la liste de la session"), 1);
  b.s->stop();
}

}  // namespace

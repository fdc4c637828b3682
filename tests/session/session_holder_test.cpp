/*
 * Checks the holder that owns at most one running session. replace stops the old session before
 * starting the new one, while stop, terminer, fermerSiCourante and the watchdog
 * abandonnerSiAbsente are the ways to close it. A manual clock drives the time limits, and an
 * event recorder and a log capture show the order of effects. The holder also remembers which
 * phone armed the current session, and that record must go when the session does. A final test
 * runs these calls from five threads and checks that the counters balance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "fake_session_entourage.h"
#include "session/session.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;

// Gives each test a holder, a manual clock and an event list shared with the sessions it builds.
// Time moves only when a test calls avancer, so limits can be checked to the millisecond.
class Detenteur : public ::testing::Test {
 protected:
  // Builds a session without starting it; replace does that.
  std::unique_ptr<StreamSession> nouvelle(std::uint64_t id) {
    return std::make_unique<StreamSession>(id, "10.1.1.1", 48200, 48201,
                                           std::vector<DisplayInfo>{}, nullptr,
                                           test::entourageEnregistre(ev, &horloge));
  }
  // Distinct values per field, so that a mix-up between them would show.
  StreamSession::Cles cles() {
    StreamSession::Cles c;
    c.envoi.fill(1);
    c.reception.fill(2);
    c.idLocal = 3;
    c.idPair = 4;
    c.cleAcheminement.fill(5);
    return c;
  }
  test::HorlogeManuelle horloge;
  std::shared_ptr<test::Evenements> ev = std::make_shared<test::Evenements>();
  // Declared last and so destroyed first: a session still held is stopped while the clock and the
  // event list it uses are alive.
  SessionHolder h{&horloge};
};

TEST_F(Detenteur, ReplaceStopsTheRunningSessionFirst) {
  h.replace(nouvelle(0x77));
  // Borrowed pointer: the holder owns the session, and the second replace destroys it.
  StreamSession* premiere = h.courante.get();
  ASSERT_NE(premiere, nullptr);
  EXPECT_TRUE(premiere->actif);
  auto seconde = nouvelle(0x77);
  // Cleared after the second session is built, so that the list holds only what replace causes.
  ev->vider();
  h.replace(std::move(seconde));  // same id: a fresh session all the same
  ASSERT_NE(h.courante, nullptr);
  EXPECT_TRUE(h.courante->actif);
  EXPECT_EQ(h.ouvertes, 2);
  EXPECT_EQ(h.fermees, 1);
  // The old one had lowered the icon before the new one raised it.
  const auto e = ev->tous();
  // Four closing events of the old session, at 0 to 3, must come before the first opening event of
  // the new one at 4. In the other order the old session would lower the icon that the new one had
  // just raised.
  ASSERT_GE(e.size(), 5u);
  EXPECT_EQ(e[0], "masque non");
  EXPECT_EQ(e[1], "icone non");
  EXPECT_EQ(ev->position("veille fin"), 3);
  EXPECT_EQ(e[4], "icone oui");
  h.stop();
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_EQ(h.fermees, 2);
  h.stop();  // nothing left: nothing counted
  EXPECT_EQ(h.fermees, 2);
}

TEST_F(Detenteur, TerminerEndsOnlyTheSessionWithThatId) {
  test::JournalDepuis journal;
  EXPECT_FALSE(h.terminer(0x10, "x"));
  h.replace(nouvelle(0x10));
  // A late end request for another id must leave the running session alone and count nothing.
  EXPECT_FALSE(h.terminer(0x11, "autre"));
  EXPECT_NE(h.courante, nullptr);
  EXPECT_TRUE(h.terminer(0x10, "fin demandee"));
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_FALSE(h.terminer(0x10, "fin demandee"));
  EXPECT_EQ(h.fermees, 1);
  // Exactly one line: the refused calls before and after do not log an ending. The id is written
  // as 16 hexadecimal digits.
  EXPECT_EQ(journal.occurrences("session 0000000000000010 terminee par le relai (fin demandee)\r\n"), 1);
  h.replace(nouvelle(0x12));
  // A null reason is accepted and logged as empty parentheses.
  EXPECT_TRUE(h.terminer(0x12, nullptr));
  EXPECT_TRUE(journal.contient("session 0000000000000012 terminee par le relai ()\r\n"));
}

TEST_F(Detenteur, AbandonAfterSixtySecondsFromTheStartWhenThePhoneNeverSpoke) {
  test::JournalDepuis journal;
  h.abandonnerSiAbsente();  // no session: nothing
  h.replace(nouvelle(0x20));
  // The limit is strict: at exactly 60,000 ms the session stays, one millisecond more closes it.
  // As no sign was ever received, the count runs from the start.
  horloge.avancer(milliseconds(60'000));
  h.abandonnerSiAbsente();
  EXPECT_NE(h.courante, nullptr);
  horloge.avancer(milliseconds(1));
  h.abandonnerSiAbsente();
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_EQ(h.fermees, 1);
  EXPECT_TRUE(journal.contient(
      "session 0000000000000020 abandonnee : aucun signe du telephone depuis 60 s\r\n"));
}

TEST_F(Detenteur, ASessionWithoutADisplayToShowIsClosedByTheWatchdog) {
  test::JournalDepuis journal;
  h.replace(nouvelle(0x22));
  // Shows that the watchdog leaves a fresh session open. The clock does not move in this test, so
  // the later closing can come only from sansImage.
  h.abandonnerSiAbsente();
  ASSERT_NE(h.courante, nullptr);
  h.courante->sansImage = true;  // what the video thread sets when the display is missing
  h.abandonnerSiAbsente();
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_EQ(h.fermees, 1);
  EXPECT_TRUE(journal.contient("session 0000000000000022: fermee, aucun ecran a montrer\r\n"));
}

TEST_F(Detenteur, ASessionWhoseThreadFailedIsStoppedAndClosedByTheWatchdog) {
  test::JournalDepuis journal;
  h.replace(nouvelle(0x23));
  // Only lowers actif; the holder keeps the session until the watchdog passes. A thread of the
  // session could not close it itself, since closing joins that thread.
  h.courante->arreterSurErreur("video", "panne");
  h.courante->arreterSurErreur("commandes", "suite de la panne");
  EXPECT_FALSE(h.courante->actif.load());  // its threads and the sound end
  h.abandonnerSiAbsente();
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_EQ(h.fermees, 1);
  // Only the first failure is logged: the second call, from the other thread, is taken as a
  // consequence and must not hide the cause.
  EXPECT_EQ(journal.occurrences("arrete sur une erreur"), 1);
  EXPECT_TRUE(journal.contient("session 0000000000000023: fil video arrete sur une erreur (panne)"));
  EXPECT_TRUE(journal.contient(
      "session 0000000000000023: fermee apres l'arret d'un de ses fils sur une erreur\r\n"));
}

TEST_F(Detenteur, AbandonCountsFromTheLastSign) {
  h.replace(nouvelle(0x21));
  horloge.avancer(milliseconds(30'000));
  {
    // The mutex keeps courante from being replaced while it is used. The block releases it before
    // the holder is called again, because a std::mutex cannot be taken twice by the same thread.
    std::lock_guard<std::mutex> l(h.mutex);
    h.courante->dernierSigne = h.courante->maintenantMs();
  }
  horloge.avancer(milliseconds(60'000));
  h.abandonnerSiAbsente();
  EXPECT_NE(h.courante, nullptr);  // 90 s after the start, 60 s after the sign
  horloge.avancer(milliseconds(1));
  h.abandonnerSiAbsente();
  EXPECT_EQ(h.courante, nullptr);
}

TEST_F(Detenteur, LongPauseClosesAPresentPhonesSession) {
  test::JournalDepuis journal;
  h.replace(nouvelle(0x30));
  StreamSession* s = h.courante.get();
  // Starts the pause at the current time; the long-pause limit is counted from here.
  s->suivi.suivre(true, s->maintenantMs());
  // The phone keeps signing (it is there, only not looking) for 61 minutes.
  for (int minute = 0; minute < 61; ++minute) {
    horloge.avancer(milliseconds(60'000));
    // Renewed before each watchdog pass, so the silence is 0 ms and the 60-second rule cannot
    // close the session first.
    s->dernierSigne = s->maintenantMs();
    h.abandonnerSiAbsente();
    ASSERT_NE(h.courante, nullptr) << minute;
  }
  // The last turn of the loop checked at 61 x 60,000 = 3,660,000 ms of pause and the session was
  // still open; this millisecond goes past the limit.
  horloge.avancer(milliseconds(1));
  s->dernierSigne = s->maintenantMs();
  h.abandonnerSiAbsente();
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_TRUE(journal.contient("session 0000000000000030: fermee, image en pause depuis plus de 60 min\r\n"));
  EXPECT_FALSE(journal.contient("abandonnee"));
}

TEST_F(Detenteur, ControlInProgressOnlyWithinFiveSecondsOfASign) {
  EXPECT_FALSE(h.priseEnMainEnCours());
  h.replace(nouvelle(0x40));
  // A running session is not enough: the phone has to have been heard.
  EXPECT_FALSE(h.priseEnMainEnCours());
  {
    std::lock_guard<std::mutex> l(h.mutex);
    h.courante->dernierSigne = h.courante->maintenantMs();
  }
  horloge.avancer(milliseconds(4999));
  EXPECT_TRUE(h.priseEnMainEnCours());
  // At exactly 5000 ms the phone no longer counts as present: the limit is exclusive, unlike the
  // 60 seconds of the abandon rule.
  horloge.avancer(milliseconds(1));
  EXPECT_FALSE(h.priseEnMainEnCours());
}

TEST_F(Detenteur, ArmingRecordsThePhoneAndRevocationEndsItsSession) {
  test::JournalDepuis journal;
  std::string retire;
  // Captures retire by reference, so assigning it later withdraws that phone without replacing the
  // callback.
  h.estAppaire = [&retire](const std::string& e) { return e != retire; };
  EXPECT_FALSE(h.armerLaCourante("AAAA-BBBB-CCCC-DDDD", cles()));  // no session: nothing at all
  EXPECT_FALSE(journal.contient("session non armee"));

  h.replace(nouvelle(0x50));
  EXPECT_FALSE(h.armerLaCourante("", cles()));
  retire = "EEEE-FFFF-GGGG-HHHH";
  EXPECT_FALSE(h.armerLaCourante(retire, cles()));
  // One line for the empty fingerprint and one for the withdrawn phone; the call made without a
  // session logged nothing.
  EXPECT_EQ(journal.occurrences("session non armee : telephone retire\r\n"), 2);
  EXPECT_FALSE(h.idArme.has_value());
  std::uint32_t generation = 0;
  StreamSession::Cles c;
  // A refusal must also leave the session without keys, not just the holder without a record.
  EXPECT_FALSE(h.courante->clesSiNouvelles(generation, c));

  ASSERT_TRUE(h.armerLaCourante("AAAA-BBBB-CCCC-DDDD", cles()));
  EXPECT_EQ(h.idArme, std::optional<std::uint64_t>(0x50));
  EXPECT_EQ(h.empreinteTelephone, "AAAA-BBBB-CCCC-DDDD");
  ASSERT_TRUE(h.courante->clesSiNouvelles(generation, c));
  EXPECT_EQ(c.idPair, 4u);

  // What the local API's revocation does under the holder's lock.
  {
    std::lock_guard<std::mutex> l(h.mutex);
    ASSERT_TRUE(h.courante && h.idArme == h.courante->id &&
                h.empreinteTelephone == "AAAA-BBBB-CCCC-DDDD");
    // Called with the mutex already held, so it must not lock it itself. Checking the phone and
    // closing under one lock keeps another session from slipping in between.
    h.fermerLaCourante();
  }
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_FALSE(h.idArme.has_value());
  EXPECT_EQ(h.empreinteTelephone, "");
}

TEST_F(Detenteur, ANewSessionWithTheSameIdIsNotTheRevokedPhones) {
  h.estAppaire = [](const std::string&) { return true; };
  h.replace(nouvelle(0x60));
  ASSERT_TRUE(h.armerLaCourante("AAAA-BBBB-CCCC-DDDD", cles()));
  // The id is the same on purpose: had replace kept idArme and the fingerprint, revoking the old
  // phone would close this new session.
  h.replace(nouvelle(0x60));
  // The record of the phone that armed the previous session is gone.
  std::lock_guard<std::mutex> l(h.mutex);
  EXPECT_FALSE(h.idArme == h.courante->id && h.empreinteTelephone == "AAAA-BBBB-CCCC-DDDD");
}

TEST_F(Detenteur, SessionZeroIsArmedLikeAnyOther) {
  h.estAppaire = [](const std::string&) { return true; };
  h.replace(nouvelle(0));
  {
    // Before the handshake, the unarmed session 0 is nobody's.
    std::lock_guard<std::mutex> l(h.mutex);
    // An empty optional differs from any value, 0 included. With a plain integer starting at 0,
    // this unarmed session would look armed.
    EXPECT_FALSE(h.idArme == h.courante->id);
  }
  ASSERT_TRUE(h.armerLaCourante("AAAA-BBBB-CCCC-DDDD", cles()));
  std::lock_guard<std::mutex> l(h.mutex);
  EXPECT_TRUE(h.idArme == h.courante->id);
  EXPECT_EQ(h.empreinteTelephone, "AAAA-BBBB-CCCC-DDDD");
}

TEST_F(Detenteur, FermerSiCouranteTouchesOnlyThatSession) {
  h.replace(nouvelle(0x70));
  const StreamSession* premiere = h.courante.get();
  h.replace(nouvelle(0x71));
  // premiere points to a destroyed session and may only be compared, never followed. Should the
  // new session have received the same address, the comparison would match, so null is passed
  // instead.
  EXPECT_FALSE(h.fermerSiCourante(premiere == h.courante.get() ? nullptr : premiere, "x"));
  EXPECT_NE(h.courante, nullptr);
  EXPECT_TRUE(h.fermerSiCourante(h.courante.get(), "x"));
  EXPECT_EQ(h.courante, nullptr);
}

// Sessions started, replaced, ended, abandoned and armed from five threads at
// once, while each session's own threads use its shared state: the counters
// must balance and every session thread must have ended, with no data race
// (this test is meant for the TSan build as much as for the others).
TEST(DetenteurConcurrence, ThousandsOfStartsStopsAndReplacements) {
  // Declared before the holder so that it outlives it.
  test::HorlogeManuelle horloge;  // never advanced: read-only for every thread
  SessionHolder h(&horloge);
  h.estAppaire = [](const std::string&) { return true; };
  std::atomic<int> filsLances{0}, filsFinis{0};
  session::Entourage e;
  e.horloge = &horloge;
  // Each body uses the shared state the way its real loop does: the video
  // side publishes screens and reads the keys, the command side adopts the
  // screens, follows the phone and signs.
  e.corpsVideo = [&](StreamSession& s) {
    filsLances.fetch_add(1);
    std::uint32_t generation = 0;
    StreamSession::Cles c;
    while (s.actif) {
      s.clesSiNouvelles(generation, c);
      s.publierEcrans({{0, 0, 0, 10, 10}});
      (void)s.destinationActuelle();
      // The pause ends early and returns false once the session is stopped, so a stop does not
      // wait for the next turn.
      if (!s.patienter(milliseconds(1))) break;
    }
    filsFinis.fetch_add(1);
  };
  e.corpsCommandes = [&](StreamSession& s) {
    filsLances.fetch_add(1);
    std::uint32_t generation = 0;
    StreamSession::Cles c;
    std::uint64_t ecrans = 0;
    while (s.actif) {
      s.clesSiNouvelles(generation, c);
      s.suivreSource({0x0A000001u + (generation & 1), 5000});
      s.adopterEcransPublies(ecrans);
      s.dernierSigne = s.maintenantMs();
      (void)s.candidatsDuTelephone();
      if (!s.patienter(milliseconds(1))) break;
    }
    filsFinis.fetch_add(1);
  };

  constexpr int kTours = 2000;
  std::atomic<bool> fini{false};
  std::thread annonces([&] {
    // The ids run through 1 to 7, the same set that the fins thread asks to end, so some of those
    // requests can hit the current session.
    for (int i = 1; i <= kTours; ++i)
      h.replace(std::make_unique<StreamSession>(static_cast<std::uint64_t>(i % 7 + 1), "10.0.0.9",
                                                1, 2, std::vector<DisplayInfo>{}, nullptr, e));
    // Set after the last replace; the four other threads loop until they see it.
    fini = true;
  });
  std::thread fins([&] {
    for (std::uint64_t i = 0; !fini; ++i) h.terminer(i % 7 + 1, "test");
  });
  std::thread arrets([&] {
    while (!fini) {
      h.stop();
      h.abandonnerSiAbsente();
    }
  });
  std::thread armement([&] {
    StreamSession::Cles c;
    while (!fini) {
      // The result is ignored: at this instant there may be no session to arm.
      h.armerLaCourante("AAAA-BBBB-CCCC-DDDD", c);
      std::lock_guard<std::mutex> l(h.mutex);
      // Tested again under the lock, because another thread may have closed or replaced the
      // session since the arming.
      if (h.courante) {
        h.courante->setRemoteCandidates({{ice::CandidateType::host, "10.0.0.2", 1, 1, 0}});
        (void)h.courante->reflexiveCandidates();
      }
    }
  });
  std::thread etat([&] {
    while (!fini) (void)h.priseEnMainEnCours();
  });
  annonces.join();
  fins.join();
  arrets.join();
  armement.join();
  etat.join();
  // Closes the last session if no other thread did, and joins its threads before the counters are
  // read.
  h.stop();
  EXPECT_EQ(h.ouvertes, kTours);
  // Each opened session is closed exactly once, whichever thread got there: a double count would
  // exceed 2000, a forgotten one fall short.
  EXPECT_EQ(h.fermees, kTours);
  // Equal counts mean that no thread body is still running; the bodies use locals of this test by
  // reference.
  EXPECT_EQ(filsFinis.load(), filsLances.load());
  EXPECT_EQ(h.courante, nullptr);
}

}  // namespace

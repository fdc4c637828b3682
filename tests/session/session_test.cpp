/*
 * Checks one session on its own: construction, start and stop order, key hand-over, choice of
 * route, candidates, presence, published screens, IPv4 parsing and the wiping of keys. The
 * surroundings are replaced by recorders, so each effect becomes a text in an event list whose
 * order can be compared. Its two threads run substitute bodies that wait in patienter until stop
 * wakes them. Keys and screens are handed over through a generation number kept by the reader,
 * which tells it whether something new has arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "fake_session_entourage.h"
#include "session/session.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;

// Takes a position and a size and stores the desktop rectangle as corners, so x = -1280 with w =
// 1280 gives a right edge of 0.
DisplayInfo affichage(std::int32_t id, std::int32_t x, std::int32_t y, std::int32_t w,
                      std::int32_t h, bool principal) {
  DisplayInfo d;
  d.id = id;
  d.desktop = {x, y, x + w, y + h};
  d.width = w;
  d.height = h;
  d.primary = principal ? 1 : 0;
  return d;
}

// Builds sessions whose thread bodies do nothing but wait and note their end, so the event list
// shows when stop has joined them.
class Session : public ::testing::Test {
 protected:
  std::unique_ptr<StreamSession> nouvelle(std::uint64_t id, std::vector<DisplayInfo> a = {},
                                          std::string bilan = "") {
    auto e = test::entourageEnregistre(ev, &horloge, std::move(bilan));
    e.corpsVideo = [this](StreamSession& s) {
      // patienter returns true when the time runs out and false on a stop, so this loop ends only
      // on a stop.
      while (s.patienter(std::chrono::minutes(1))) {
      }
      ev->noter("fin video");
    };
    e.corpsCommandes = [this](StreamSession& s) {
      while (s.patienter(std::chrono::minutes(1))) {
      }
      ev->noter("fin commandes");
    };
    return std::make_unique<StreamSession>(id, "192.168.1.10", 48200, 48201, std::move(a),
                                           &alimentation, std::move(e));
  }
  test::HorlogeManuelle horloge;
  session::EtatAlimentation alimentation{0};
  // Shared with the recorders and the thread bodies, which add to it from their own threads.
  std::shared_ptr<test::Evenements> ev = std::make_shared<test::Evenements>();
};

TEST_F(Session, ConstructionTakesTheLastPrimaryAndGivesThePointerItsScreens) {
  auto s = nouvelle(1, {affichage(0, 0, 0, 1920, 1080, true), affichage(1, -1280, 0, 1280, 1024, false),
                        affichage(2, 1920, -200, 2560, 1440, true)});
  // Displays 0 and 2 are both marked primary; the later one wins.
  EXPECT_EQ(s->ecranInitial, 2);
  EXPECT_EQ(ev->tous(), (std::vector<std::string>{
                            "ecrans 0:0,0,1920x1080 1:-1280,0,1280x1024 2:1920,-200,2560x1440",
                            "ecran initial 2"}));
  EXPECT_EQ(s->ecransSession.size(), 3u);
  EXPECT_FALSE(s->actif);
  // -1 means never heard, which differs from a sign received at time 0.
  EXPECT_EQ(s->dernierSigne, -1);
  EXPECT_EQ(s->ecranDemande, -1);
  EXPECT_EQ(s->formatsApp, 1);
  EXPECT_EQ(s->lignesMax, 1080);
  EXPECT_EQ(s->pixelsParSeconde, 62'208'000u);

  ev->vider();
  auto sansPrincipal = nouvelle(2, {affichage(5, 0, 0, 800, 600, false)});
  // Without a primary display the choice falls back to 0, although the sole display has id 5.
  EXPECT_EQ(sansPrincipal->ecranInitial, 0);
  EXPECT_EQ(ev->position("ecran initial 0"), 1);
  EXPECT_TRUE(ecransDe({}).empty());
}

TEST_F(Session, StartAndStopInTheirOrder) {
  test::JournalDepuis journal;
  horloge.avancer(milliseconds(123));
  auto s = nouvelle(0xAB, {}, "2 refus (pilote absent)");
  ev->vider();
  s->start();
  EXPECT_TRUE(s->actif);
  EXPECT_EQ(s->debut, s->maintenantMs());
  EXPECT_EQ(ev->tous(), (std::vector<std::string>{"icone oui", "veille ouverture"}));
  // The socket is installed by hand after the start, because the substitute thread bodies open
  // none.
  s->installerPrise(std::make_unique<test::PriseEnregistree>(ev));
  EXPECT_TRUE(s->priseOuverte());
  // A running session refuses a second start instead of overwriting its joinable threads, which
  // would end the process.
  EXPECT_THROW(s->start(), std::logic_error);

  s->stop();
  EXPECT_FALSE(s->actif);
  EXPECT_FALSE(s->filVideo.joinable());
  EXPECT_FALSE(s->filCommandes.joinable());
  EXPECT_FALSE(s->priseOuverte());
  const auto e = ev->tous();
  // Two events from the start and seven from the stop. Positions 4 and 5 belong to the two
  // threads, which may end in either order, so those are only compared with the socket closing.
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e[2], "masque non");
  EXPECT_EQ(e[3], "icone non");
  // Both threads are over before the socket closes.
  EXPECT_LT(ev->position("fin video"), ev->position("prise fermee"));
  EXPECT_LT(ev->position("fin commandes"), ev->position("prise fermee"));
  // The socket closes after both joins, since a thread still running could use it; the gamepads
  // and the sleep block are released after that.
  EXPECT_EQ(e[6], "prise fermee");
  EXPECT_EQ(e[7], "manettes debranchees");
  EXPECT_EQ(e[8], "veille fin");
  EXPECT_TRUE(journal.contient("session 00000000000000ab: manettes: 2 refus (pilote absent)\r\n"));

  // A second stop and the destructor change nothing more.
  s->stop();
  // The destructor stops the session too; the count of 9 shows that the closing steps are not
  // repeated.
  s.reset();
  EXPECT_EQ(ev->tous().size(), 9u);
}

// A stop that comes before either thread had begun to run: both threads
// still run their body, see the stop and end before stop() returns.
TEST_F(Session, StopRightAfterStartJoinsThreadsThatHadNotBegun) {
  std::atomic<int> entres{0}, sortis{0};
  auto e = test::entourageEnregistre(ev, &horloge);
  auto corps = [&](StreamSession& s) {
    entres.fetch_add(1);
    // A stop requested before this first wait must be remembered. If it were only a wake-up
    // signal, it would be lost and the wait would last a full minute.
    while (s.patienter(std::chrono::minutes(1))) {
    }
    sortis.fetch_add(1);
  };
  e.corpsVideo = corps;
  e.corpsCommandes = corps;
  // Repeated 300 times because the order in which the threads get going varies from run to run.
  for (int i = 0; i < 300; ++i) {
    StreamSession s(static_cast<std::uint64_t>(i + 1), "1.2.3.4", 1, 2, {}, nullptr, e);
    s.start();
    s.stop();
    // Two bodies per session: after the first round 2, after the last 600. Checked right after
    // stop, so the joins must already have happened.
    ASSERT_EQ(entres.load(), 2 * (i + 1));
    ASSERT_EQ(sortis.load(), 2 * (i + 1));
    ASSERT_FALSE(s.actif);
  }
}

TEST_F(Session, NeverStartedSessionLeavesTheNeighboursAlone) {
  auto s = nouvelle(3);
  ev->vider();
  // stop must notice that start never ran, as icon and mask are shared with the other sessions.
  s->stop();
  s.reset();
  // A session built but never started must not lower the icon or the mask of
  // the session that runs.
  EXPECT_TRUE(ev->tous().empty());
}

TEST_F(Session, ThreadBodyThatThrowsIsLoggedAndTheSessionStillStops) {
  test::JournalDepuis journal;
  auto e = test::entourageEnregistre(ev, &horloge);
  // An exception leaving a std::thread function ends the process, so the session has to catch it
  // around the body.
  e.corpsVideo = [](StreamSession&) { throw std::runtime_error("capture perdue"); };
  StreamSession s(0x10, "1.2.3.4", 1, 2, {}, nullptr, std::move(e));
  s.start();
  // No wait is needed before reading the log: stop joins the thread, which has written its line by
  // then.
  s.stop();
  EXPECT_TRUE(journal.contient("session 0000000000000010: fil video arrete sur une erreur (capture perdue)"));
}

TEST_F(Session, KeysAreTakenOncePerArming) {
  auto s = nouvelle(4);
  std::uint32_t generation = 0;
  StreamSession::Cles c;
  // Generation 0 is the reader's starting point and matches a session that was never armed.
  EXPECT_FALSE(s->clesSiNouvelles(generation, c));
  std::array<std::uint8_t, 32> a{}, b{}, r{};
  a.fill(1);
  b.fill(2);
  r.fill(3);
  // The two direction keys and the routing key are passed as plain pointers to 32-byte arrays,
  // with no length to check.
  s->arm(a.data(), b.data(), 0x1111, 0x2222, r.data());
  ASSERT_TRUE(s->clesSiNouvelles(generation, c));
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(c.envoi, a);
  EXPECT_EQ(c.reception, b);
  EXPECT_EQ(c.idLocal, 0x1111u);
  EXPECT_EQ(c.idPair, 0x2222u);
  EXPECT_EQ(c.cleAcheminement, r);
  // A fresh object, so that a copy made despite the false answer would show.
  StreamSession::Cles inchangee;
  EXPECT_FALSE(s->clesSiNouvelles(generation, inchangee));
  EXPECT_EQ(inchangee.idLocal, 0u);  // nothing copied
  a.fill(9);
  s->arm(a.data(), b.data(), 5, 6, r.data());
  ASSERT_TRUE(s->clesSiNouvelles(generation, c));
  // A second arming raises the generation, and the same reader gets the new keys without resetting
  // anything.
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(c.envoi, a);
}

TEST_F(Session, FollowsThePhoneSourceAndPicksTheRoute) {
  test::JournalDepuis journal;
  auto s = nouvelle(5);
  const session::AdresseIpv4 relai{0xC0A8010Au, 48201};
  EXPECT_EQ(s->adresseDuRelai(), relai);
  EXPECT_EQ(s->versDe(relai), secure::kViaRelais);
  EXPECT_EQ(s->versDe({0xC0A8010Au, 48200}), secure::kDirect);  // the video port is not the relay's command address
  EXPECT_EQ(s->versDe({0x0A000001u, 48201}), secure::kDirect);

  s->installerPrise(std::make_unique<test::PriseEnregistree>(ev));
  auto d = s->destinationActuelle();
  // Before the phone is heard there is already somewhere to send: the relay.
  EXPECT_TRUE(d.connue);
  EXPECT_FALSE(d.directe);
  EXPECT_EQ(d.adresse, relai);

  s->suivreSource(relai);  // already there: nothing
  EXPECT_EQ(s->changementsDestination, 0);
  const session::AdresseIpv4 telephone{0x0A000005u, 50000};
  s->suivreSource(telephone);
  // The same source again is not a change, so it is neither counted nor logged.
  s->suivreSource(telephone);
  EXPECT_EQ(s->changementsDestination, 1);
  d = s->destinationActuelle();
  EXPECT_TRUE(d.directe);
  EXPECT_EQ(d.adresse, telephone);
  s->suivreSource(relai);
  // Going back to the relay is a change like any other: the latest source wins, even over a direct
  // path.
  EXPECT_EQ(s->changementsDestination, 2);
  EXPECT_FALSE(s->destinationActuelle().directe);
  EXPECT_EQ(journal.occurrences("session 0000000000000005: emission vers 10.0.0.5:50000 (direct)"), 1);
  EXPECT_EQ(journal.occurrences("session 0000000000000005: emission vers 192.168.1.10:48201 (relai)"), 1);
}

TEST_F(Session, UnreadableRelayAddressIsNeverTakenForTheRelay) {
  auto e = test::entourageEnregistre(ev, &horloge);
  StreamSession s(6, "relai.example", 1, 48201, {}, nullptr, std::move(e));
  // The name cannot be read as IPv4, so the relay address stays 0. Only a source of 0 then
  // matches, and a real address with the right port is still direct.
  EXPECT_EQ(s.versDe({0, 48201}), secure::kViaRelais);
  EXPECT_EQ(s.versDe({0x01020304u, 48201}), secure::kDirect);
}

TEST_F(Session, CandidatesInAndOut) {
  test::JournalDepuis journal;
  auto s = nouvelle(7);
  // Empty until something is placed there; the phone's candidates and the session's own reflexive
  // ones are kept apart.
  EXPECT_TRUE(s->reflexiveCandidates().empty());
  s->setRemoteCandidates({{ice::CandidateType::host, "10.0.0.5", 50000, 1, 0},
                          {ice::CandidateType::srflx, "81.2.3.4", 40000, 1, 0}});
  EXPECT_EQ(s->candidatsDuTelephone().size(), 2u);
  EXPECT_TRUE(journal.contient("ice: 2 candidat(s) de l'app recus pour le percement"));
  s->poserReflexif({{ice::CandidateType::srflx, "90.1.1.1", 48101, 1, 0}});
  ASSERT_EQ(s->reflexiveCandidates().size(), 1u);
  EXPECT_EQ(s->reflexiveCandidates()[0].address, "90.1.1.1");
}

TEST_F(Session, PresenceAndAbandonFollowTheClock) {
  auto s = nouvelle(8);
  EXPECT_FALSE(s->telephonePresent());
  s->start();
  const std::int64_t t0 = s->maintenantMs();
  EXPECT_FALSE(s->telephonePresent());  // not heard yet
  // abandonnee takes the time as an argument, so the limits are checked without moving the clock;
  // telephonePresent reads the clock itself.
  EXPECT_FALSE(s->abandonnee(t0 + 60'000));
  EXPECT_TRUE(s->abandonnee(t0 + 60'001));
  s->dernierSigne = t0 + 1000;
  // Brings the clock to t0 + 5999, which is 4999 ms after the sign at t0 + 1000.
  horloge.avancer(milliseconds(1000 + 4999));
  EXPECT_TRUE(s->telephonePresent());
  horloge.avancer(milliseconds(1));
  EXPECT_FALSE(s->telephonePresent());
  // Counted from the sign, no longer from the start: 61,000 - 1000 = 60,000 ms, still within the
  // limit.
  EXPECT_FALSE(s->abandonnee(t0 + 61'000));
  EXPECT_TRUE(s->abandonnee(t0 + 61'001));
  s->stop();
  EXPECT_FALSE(s->abandonnee(t0 + 999'999));  // a stopped session is not abandoned again
}

TEST_F(Session, PublishedScreensAreAdoptedOncePerGeneration) {
  auto s = nouvelle(9, {affichage(0, 0, 0, 100, 100, true)});
  ev->vider();
  std::uint64_t generation = 0;
  // The screens given at construction do not count as a publication.
  EXPECT_FALSE(s->adopterEcransPublies(generation));
  s->publierEcrans({{0, 0, 0, 100, 100}, {1, 100, 0, 50, 50}});
  EXPECT_TRUE(s->adopterEcransPublies(generation));
  EXPECT_FALSE(s->adopterEcransPublies(generation));
  EXPECT_EQ(s->ecransSession.size(), 2u);
  // One event for two successful publications or refusals combined: the pointer receives the new
  // list at the adoption, and the refused second call does not send it again.
  EXPECT_EQ(ev->tous(), (std::vector<std::string>{"ecrans 0:0,0,100x100 1:100,0,50x50"}));
}

TEST(AdresseIpv4, StrictDottedText) {
  struct Cas {
    const char* texte;
    std::optional<std::uint32_t> valeur;
  };
  const Cas cas[] = {
      {"1.2.3.4", 0x01020304u}, {"255.255.255.255", 0xFFFFFFFFu}, {"0.0.0.0", 0u},
      {"256.1.1.1", std::nullopt}, {"1.2.3", std::nullopt}, {"1.2.3.4.", std::nullopt},
      {"1.2.3.4 ", std::nullopt}, {"1..3.4", std::nullopt}, {"0001.2.3.4", std::nullopt},
      {"", std::nullopt}, {"a.b.c.d", std::nullopt},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(session::lireIpv4(c.texte), c.valeur);
  }
  EXPECT_EQ(session::texteIpv4(0xC0A80001u), "192.168.0.1");
}

}  // namespace

namespace {

TEST(SessionCles, KeysAreWipedWhenACopyGoes) {
  // Raw storage that outlives the object, so its bytes can still be examined after the destructor;
  // the alignment is what placement new requires.
  alignas(StreamSession::Cles) unsigned char place[sizeof(StreamSession::Cles)];
  auto* c = new (place) StreamSession::Cles();
  // A different pattern per key, so a failure tells which one was left behind.
  c->envoi.fill(0xA5);
  c->reception.fill(0x5A);
  c->cleAcheminement.fill(0x3C);
  // Called by hand because the storage is a local array: there is nothing to delete.
  c->~Cles();
  // volatile makes the reads really happen, rather than being dropped on the grounds that the
  // object is gone.
  const auto* octets = reinterpret_cast<const volatile unsigned char*>(place);
  for (std::size_t i = 0; i < sizeof place; ++i) {
    // The identifiers may stay; no byte of a key does.
    EXPECT_NE(octets[i], 0xA5) << i;
    EXPECT_NE(octets[i], 0x5A) << i;
    EXPECT_NE(octets[i], 0x3C) << i;
  }
}

}  // namespace

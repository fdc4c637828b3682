/*
 * Tests the gamepad driver service, whose own thread talks to a simulated ViGEm bus on behalf of
 * one session at a time. A `PiloteVigem` posts plugs, states and unplugs to that thread, and
 * answers, reports and log lines come back later, so the tests poll for them in real time. Delays
 * measured by the service use a manual clock instead. Blocking a plug in the fake bus holds the
 * thread at a known point, which makes replacement, turn-taking and stopping repeatable.
 */
#include "input/manettes_vigem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fake_bus_vigem.h"
#include "fake_session_entourage.h"

namespace {

using namespace std::chrono_literals;

// A manual clock that the driver thread may read while the test moves it.
class Horloge final : public port::Horloge {
 public:
  port::Instant maintenant() const override { return port::Instant(port::Duree(t_.load())); }
  void avancer(std::chrono::milliseconds d) {
    t_ += std::chrono::duration_cast<port::Duree>(d).count();
  }

 private:
  std::atomic<port::Duree::rep> t_{std::chrono::duration_cast<port::Duree>(1000h).count()};
};

struct Banc {
  Horloge horloge;
  test::FakeBusVigem bus;
  manettes_vigem::Service service{horloge, bus};
  // The order matters: a thread held in a blocked plug could not finish, so plugs are released
  // before the stop and the final wait. That wait keeps the thread from using the bus, the clock
  // or the service after they are destroyed. It also runs after tests that already stopped the
  // service.
  ~Banc() {
    bus.bloquerBranchements(false);
    service.arreter(5000);
    service.attendreFinDuFil();
  }
};

// Waits (real time, bounded) for the driver thread to answer a plug.
bool reponse(PiloteVigem& p, int pad, manettes::Branchement& r) {
  for (int i = 0; i < 5000; ++i) {
    if (p.resultat(pad, r)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits until the bus has received at least `n` gamepad reports since the start of the test, not
// `n` new ones.
bool rapports(test::FakeBusVigem& bus, std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (bus.requetes(vigem::kIoRapportX360).size() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits (real time, bounded) for the driver thread to log `ligne`.
bool ligne(const test::JournalDepuis& j, const std::string& ligne) {
  for (int i = 0; i < 5000; ++i) {
    if (j.contient(ligne)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ManettesVigem, APlugReachesTheBusAndVibrationComesBack) {
  test::JournalDepuis journal;
  Banc b;
  PiloteVigem p(b.service);
  manettes::Manettes m(p);
  manettes::Message msg;
  msg.manette = 1;
  msg.numero = 1;
  msg.connectee = true;
  msg.etat.boutons = 0x1000;
  m.recevoir(msg, 0);
  manettes::Branchement r;
  ASSERT_TRUE(reponse(p, 1, r));
  EXPECT_EQ(r, manettes::kBranchee);
  m.surveiller(10);  // the kept state goes out
  ASSERT_TRUE(rapports(b.bus, 1));
  const auto envoi = b.bus.requetes(vigem::kIoRapportX360)[0].tampon;
  // The buttons sit at offset 8 of the report, low byte first: 0x1000 becomes 0x00, 0x10.
  EXPECT_EQ(envoi[8], 0x00);
  EXPECT_EQ(envoi[9], 0x10);

  // A notification can only complete a request that the driver has pending, hence the wait before
  // `notifier`. The second wait sees the request posted again, which comes after the first result
  // was handled, so `vibration` can be read without polling.
  ASSERT_TRUE(b.bus.attendreNotifications(1));
  std::uint8_t large = 0, petit = 0;
  EXPECT_FALSE(p.vibration(1, large, petit));
  // The bus uses its own numbers, starting at 1. Pad 1 is the only one plugged here and is number
  // 1 on the bus, while the log calls it "manette 2".
  ASSERT_TRUE(b.bus.notifier(1, 0xC0, 0x30, 0));
  ASSERT_TRUE(b.bus.attendreNotifications(1));
  EXPECT_TRUE(p.vibration(1, large, petit));
  EXPECT_EQ(large, 0xC0);
  EXPECT_EQ(petit, 0x30);
  EXPECT_FALSE(p.vibration(1, large, petit));  // once per change
  EXPECT_FALSE(p.vibration(4, large, petit));
  std::uint8_t clair[16];
  ASSERT_EQ(manettes::ecrireVibration(clair, 0xabc, 1, 1, large, petit), 16u);
  EXPECT_EQ(clair[14], 0xC0);

  m.toutDebrancher();
  // The unplug is only posted to the driver thread, so its effect has to be waited for.
  for (int i = 0; i < 5000 && !b.bus.branches().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(b.bus.branches().empty());
  EXPECT_TRUE(journal.contient("manettes: pilote ViGEmBus joint"));
  EXPECT_TRUE(journal.contient("manettes: manette 2 branchee en "));
}

TEST(ManettesVigem, NoBusAnswersUnreachableAndRetriesAfterThirtySeconds) {
  test::JournalDepuis journal;
  Banc b;
  // With no interface to open, the service cannot reach a driver.
  b.bus.interfaces = 0;
  PiloteVigem p(b.service);
  manettes::Manettes m(p);
  manettes::Message msg;
  msg.connectee = true;
  msg.numero = 1;
  m.recevoir(msg, 0);
  manettes::Branchement r;
  ASSERT_TRUE(reponse(p, 0, r));
  EXPECT_EQ(r, manettes::kInjoignable);
  m.surveiller(1);
  EXPECT_TRUE(m.piloteInjoignable());
  msg.numero = 2;
  m.recevoir(msg, 2);  // within 30 s: no new try, no new line
  ASSERT_TRUE(reponse(p, 0, r));
  EXPECT_EQ(r, manettes::kInjoignable);
  EXPECT_EQ(journal.occurrences("manettes: pilote ViGEmBus absent (code 0xe0000001)"), 1);
  // The 30 s run on the service's clock; the small times given to `Manettes` are separate. Exactly
  // 30 s is enough for a new try.
  b.horloge.avancer(30s);
  // This lets `Manettes` take the second answer and free the pad. Otherwise the next message would
  // find a plug still pending and would ask for nothing.
  m.surveiller(3);
  msg.numero = 3;
  m.recevoir(msg, 4);
  ASSERT_TRUE(reponse(p, 0, r));
  EXPECT_EQ(journal.occurrences("manettes: pilote ViGEmBus absent (code 0xe0000001)"), 2);
}

TEST(ManettesVigem, ARefusedPlugIsLoggedAndClosesTheLink) {
  test::JournalDepuis journal;
  Banc b;
  b.bus.branchementsRefuses = true;
  PiloteVigem p(b.service);
  p.demanderBranchement(0);
  manettes::Branchement r;
  ASSERT_TRUE(reponse(p, 0, r));
  EXPECT_EQ(r, manettes::kRefusee);
  // There is no wait between the answer and these checks, so the service must log the refusal and
  // close the link before it publishes the answer.
  EXPECT_TRUE(journal.contient("manettes: manette 1 refusee par le pilote en "));
  EXPECT_TRUE(journal.contient("(code 0xe0000002)"));
  EXPECT_TRUE(journal.contient(
      "manettes: lien avec le pilote referme apres un refus : la demande suivante le rouvre"));
  EXPECT_EQ(b.bus.fermes(), b.bus.ouverts());
}

TEST(ManettesVigem, AnUnplugRefusedKeepsThePadUntilTheSessionClosesTheLink) {
  test::JournalDepuis journal;
  Banc b;
  {
    PiloteVigem p(b.service);
    p.demanderBranchement(0);
    manettes::Branchement r;
    ASSERT_TRUE(reponse(p, 0, r));
    ASSERT_EQ(r, manettes::kBranchee);
    // From here on the bus turns down unplug requests, and only closing the link can take the pad
    // away.
    b.bus.refuserRetraits(1167);  // ERROR_DEVICE_NOT_CONNECTED
    p.debrancher(0);
    ASSERT_TRUE(ligne(journal, "manettes: manette 1 : le pilote refuse de la debrancher (code 0xe0000004), gardee"));
    EXPECT_EQ(b.bus.branches().size(), 1u) << "kept on the bus";
    // The pad that would not go still gets the session's states.
    manettes::Etat e;
    e.boutons = 0x20;
    p.envoyer(0, e);
    ASSERT_TRUE(rapports(b.bus, 1));
    EXPECT_EQ(b.bus.requetes(vigem::kIoRapportX360)[0].tampon[8], 0x20);
  }
  // The session's end removes it with the whole link.
  ASSERT_TRUE(ligne(journal, "manettes: bilan : "));
  EXPECT_EQ(journal.occurrences("le pilote refuse de la debrancher"), 2) << "tried again at the close";
  EXPECT_TRUE(journal.contient(
      "manettes: lien avec le pilote ferme : il retire la manette qu'il a refuse de debrancher"));
  EXPECT_TRUE(b.bus.branches().empty());
  EXPECT_EQ(b.bus.fermes(), b.bus.ouverts());
  EXPECT_FALSE(journal.contient("manettes: manette 1 debranchee"));
}

TEST(ManettesVigem, ASecondSessionWaitsForTheFirstToCloseAndEachEndIsSummed) {
  test::JournalDepuis journal;
  Banc b;
  auto premiere = std::make_unique<PiloteVigem>(b.service);
  PiloteVigem seconde(b.service);
  premiere->demanderBranchement(0);
  manettes::Branchement r;
  ASSERT_TRUE(reponse(*premiere, 0, r));
  ASSERT_EQ(r, manettes::kBranchee);

  // The driver thread is held in a plug of the first session while a state
  // waits 6 ms behind it, and the second session asks for a pad.
  b.bus.bloquerBranchements(true);
  premiere->demanderBranchement(2);
  ASSERT_TRUE(b.bus.attendreBranchementBloque());
  manettes::Etat e;
  e.boutons = 1;
  premiere->envoyer(0, e);
  b.horloge.avancer(4ms);
  e.boutons = 2;
  premiere->envoyer(0, e);  // replaces the unsent one
  // The waiting time counts from the newest deposit: state 2 was posted after the first 4 ms, so
  // it waits 6 ms and not 10.
  b.horloge.avancer(6ms);
  seconde.demanderBranchement(1);
  b.bus.bloquerBranchements(false);
  ASSERT_TRUE(reponse(*premiere, 2, r));
  // State 2 must have left before state 3 is posted, or state 3 would replace it and the counts
  // below would change.
  ASSERT_TRUE(rapports(b.bus, 1));
  e.boutons = 3;
  premiere->envoyer(0, e);
  ASSERT_TRUE(rapports(b.bus, 2));
  // The thread served the first session after the second one asked: the
  // second is still waiting its turn.
  EXPECT_FALSE(seconde.resultat(1, r));
  EXPECT_EQ(b.bus.branches().size(), 2u);

  premiere.reset();
  ASSERT_TRUE(reponse(seconde, 1, r));
  EXPECT_EQ(r, manettes::kBranchee);
  const std::string texte = journal.nouveau();
  // Two states were sent, with delays of 6 ms and 0 ms since the clock no longer moves, so the
  // maximum is 6.0 and the mean 3.0. The one replaced is state 1.
  const std::size_t bilan = texte.find(
      "manettes: bilan : 2 etats envoyes au pilote, 1 remplaces avant envoi, delai depot-envoi "
      "6.0 ms au plus, 3.0 en moyenne\r\n");
  ASSERT_NE(bilan, std::string::npos) << texte;
  // The first session plugged pads 0 and 2, logged as 1 and 3, so "manette 2" can only belong to
  // the second.
  const std::size_t branchee = texte.find("manettes: manette 2 branchee en ");
  ASSERT_NE(branchee, std::string::npos) << texte;
  EXPECT_LT(bilan, branchee) << "the second session is served once the first is closed";
  EXPECT_EQ(texte.find("manettes: manette 2 branchee", bilan), branchee);
  EXPECT_EQ(b.bus.branches().size(), 1u) << "the first session's pads went with it";

  seconde.debrancher(1);
  ASSERT_TRUE(ligne(journal, "manettes: manette 2 debranchee"));
}

TEST(ManettesVigem, AnUnsentStateIsReplacedByTheNewerOne) {
  Banc b;
  PiloteVigem p(b.service);
  p.demanderBranchement(0);
  manettes::Branchement r;
  ASSERT_TRUE(reponse(p, 0, r));
  b.bus.bloquerBranchements(true);
  p.demanderBranchement(2);  // the driver thread is held in this plug
  ASSERT_TRUE(b.bus.attendreBranchementBloque());
  manettes::Etat e;
  e.boutons = 1;
  p.envoyer(0, e);
  e.boutons = 2;
  p.envoyer(0, e);
  b.bus.bloquerBranchements(false);
  ASSERT_TRUE(rapports(b.bus, 1));
  ASSERT_TRUE(reponse(p, 2, r));
  const auto envois = b.bus.requetes(vigem::kIoRapportX360);
  ASSERT_EQ(envois.size(), 1u);
  EXPECT_EQ(envois[0].tampon[8], 2);
  // Each pad has room for one unsent state. The newer one overwrites it and is counted, so a slow
  // driver delays states without building up a queue.
  EXPECT_EQ(p.partage()->remplaces, 1u);
}

TEST(ManettesVigem, StopWithABlockedPlugReturnsInTimeAndLeavesTheThreadDetached) {
  test::JournalDepuis journal;
  Banc b;
  {
    PiloteVigem p(b.service);
    b.bus.bloquerBranchements(true);
    p.demanderBranchement(0);
    ASSERT_TRUE(b.bus.attendreBranchementBloque());
    const auto t0 = std::chrono::steady_clock::now();
    // False means that the thread was still running when the 100 ms ran out. The 3 s bound is
    // generous, to tolerate a loaded machine while still catching a stop that waits for the
    // blocked plug.
    EXPECT_FALSE(b.service.arreter(100));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // After the stop a new session's requests are refused at once.
    PiloteVigem autre(b.service);
    autre.demanderBranchement(1);
    manettes::Branchement r;
    // Read directly, without polling: after a stop the refusal is given within the request itself.
    ASSERT_TRUE(autre.resultat(1, r));
    EXPECT_EQ(r, manettes::kRefusee);
    // The detached thread still uses the bench, so it is released and awaited while `p` and the
    // bus exist.
    b.bus.bloquerBranchements(false);
    b.service.attendreFinDuFil();
  }
  EXPECT_FALSE(journal.contient("manettes: bilan"));  // silenced by the stop
  EXPECT_TRUE(b.bus.branches().empty() || b.bus.fermes() == b.bus.ouverts());
}

TEST(ManettesVigem, StopWithoutAThreadAndAThreadThatCannotStart) {
  test::JournalDepuis journal;
  Horloge h;
  test::FakeBusVigem bus;
  int essais = 0;
  // Stands in for the creation of the thread, counts the attempts and fails with the error that
  // the standard library reports when no thread can be started.
  manettes_vigem::Service s(h, bus, [&](std::function<void()>) -> std::thread {
    ++essais;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  {
    PiloteVigem p(s);
    manettes::Branchement r;
    p.demanderBranchement(0);
    ASSERT_TRUE(p.resultat(0, r));
    EXPECT_EQ(r, manettes::kRefusee);
    p.demanderBranchement(0);  // within 30 s: no new try
    h.avancer(30s);
    p.demanderBranchement(0);
  }
  // Three requests make two attempts: the second falls within the 30 s and is refused without
  // trying. The second failed attempt adds no log line, hence the single occurrence below.
  EXPECT_EQ(essais, 2);
  EXPECT_EQ(journal.occurrences(
                "manettes: fil du pilote non cree : les manettes sont refusees, nouvel essai dans 30 s"),
            1);
  // With no thread to wait for, the stop succeeds at once.
  EXPECT_TRUE(s.arreter(2000));
}

TEST(ManettesVigem, ServiceStopDuringNotificationsFreesTheLinkSafely) {
  for (int tour = 0; tour < 5; ++tour) {
    Banc b;
    PiloteVigem p(b.service);
    for (int pad = 0; pad < 4; ++pad) p.demanderBranchement(pad);
    manettes::Branchement r;
    for (int pad = 0; pad < 4; ++pad) ASSERT_TRUE(reponse(p, pad, r));
    ASSERT_TRUE(b.bus.attendreNotifications(4));
    std::atomic<bool> fini{false};
    // Keeps completing notifications until after the stop has returned, so that some can arrive
    // while the link is being closed. The checks that may leave the test early all come before
    // this thread starts, because destroying a joinable thread ends the program.
    std::thread pilote([&] {
      while (!fini)
        for (std::uint32_t n = 1; n <= 4; ++n) b.bus.notifier(n, 9, 9, 0);
    });
    EXPECT_TRUE(b.service.arreter(5000));
    fini = true;
    pilote.join();
    // No request may stay pending once the link is closed, since its completion would write into
    // memory that has been freed.
    EXPECT_EQ(b.bus.notificationsEnAttente(), 0u);
    EXPECT_EQ(b.bus.fermes(), b.bus.ouverts());
  }
}

}  // namespace

#include "input/manettes_session.h"
#include "session/messages_commande.h"

namespace {

TEST(ManettesSession, TheFactoryGivesTheCommandLoopItsGamepads) {
  auto m = entree::creerManettes();
  // A borrowed view of the object owned by `m`, no longer valid after `m.reset()`.
  auto* distantes = dynamic_cast<session::ManettesDistantes*>(m.get());
  ASSERT_NE(distantes, nullptr);
  std::vector<std::uint8_t> clair(29);
  ASSERT_TRUE(commande::ecrireEntete(clair, {0xabc, 1, commande::nature::kManette}));
  clair[13] = 1;  // numero 1, pad 0
  clair[16] = 1;  // connected
  distantes->message(clair, 0);
  // The Linux stand-in has no bus: the answer is "unreachable".
  for (int i = 0; i < 5000 && !distantes->piloteInjoignable(); ++i) {
    distantes->surveiller(i);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(distantes->piloteInjoignable());
  std::uint8_t l, p;
  EXPECT_FALSE(distantes->vibration(0, l, p));
  distantes->toutAuRepos();
  distantes->toutDebrancher();
  EXPECT_EQ(distantes->bilanRefus(), "");
  m.reset();
  // As the exit handler does; nothing else in this binary uses the process's service.
  EXPECT_TRUE(PiloteVigem::arreterService(2000));
}

}  // namespace

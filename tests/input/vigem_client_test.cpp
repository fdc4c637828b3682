/*
 * Runs the gamepad bus client against a scripted bus that records the requests it receives, so
 * both the bytes sent and the answers can be compared without a driver. A client is allocated and
 * connected, then targets are plugged into it under a serial number, updated and removed. A
 * registered target has its own thread, which keeps one notification request waiting at the bus
 * and hands each completed one to the callback. Withdrawing the registration or freeing the target
 * must end that thread, so the last tests concentrate on failures and shutdown.
 */
#include "input/vigem_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_bus_vigem.h"

namespace {

using Octets = std::vector<std::uint8_t>;

// The request builders return arrays of different sizes. Copied to vectors, they fit in one table
// and compare by content and length.
template <std::size_t N>
Octets octets(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// Each buffer starts with its own total size as a 32-bit little-endian value, followed by the
// serial number where there is one. The 12 report bytes follow 8 bytes of header, hence 20. Serial
// 65535 fills two of its four bytes, and the other two stay 0.
TEST(VigemClient, RequestBuffersStartWithTheirSizeAndCarryTheirFields) {
  const std::uint8_t rapport[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Cas {
    Octets obtenu, attendu;
  } cas[] = {
      {octets(vigem::requeteVersion()), {8, 0, 0, 0, 1, 0, 0, 0}},
      {octets(vigem::requeteBrancher(0x01020304, 0, 0x045E, 0x028E)),
       {16, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}},
      {octets(vigem::requeteNumero(3)), {8, 0, 0, 0, 3, 0, 0, 0}},
      {octets(vigem::requeteRapportX360(7, rapport)),
       {20, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {octets(vigem::requeteNotificationX360(65535)), {12, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
  };
  for (const Cas& c : cas) EXPECT_EQ(c.obtenu, c.attendu);
  const auto ds4 = vigem::requeteSortieDs4();
  ASSERT_EQ(ds4.size(), 72u);
  EXPECT_EQ(ds4[0], 72);
  // Apart from its size, the DS4 output request goes out as zeros.
  for (std::size_t i = 1; i < ds4.size(); ++i) EXPECT_EQ(ds4[i], 0) << i;
}

// A null client is checked before the target, so both being null gives the client error. The
// functions without an error code return quietly, or with false or 0.
TEST(VigemClient, NullClientAndTargetAreRefusedWithoutARequest) {
  test::FakeBusVigem bus;
  XUSB_REPORT r{};
  EXPECT_EQ(vigem_connect(nullptr), vigem::kClientAbsent);
  EXPECT_EQ(vigem_target_add(nullptr, nullptr), vigem::kClientAbsent);
  EXPECT_EQ(vigem_target_remove(nullptr, nullptr), vigem::kClientAbsent);
  EXPECT_EQ(vigem_target_x360_update(nullptr, nullptr, r), vigem::kClientAbsent);
  EXPECT_EQ(vigem_target_x360_register_notification(nullptr, nullptr, nullptr, nullptr),
            vigem::kClientAbsent);
  vigem_disconnect(nullptr);
  vigem_free(nullptr);
  vigem_target_free(nullptr);
  vigem_target_x360_unregister_notification(nullptr);
  EXPECT_FALSE(vigem_target_is_waitable_add_supported(nullptr));
  EXPECT_EQ(vigem_target_wait_ready_error(nullptr), 0u);

  // The client needs its events from the system. When they are refused, the allocation returns
  // null and nothing has been sent to the bus.
  bus.evenementsRefuses = true;
  EXPECT_EQ(vigem_alloc(bus), nullptr);
  EXPECT_TRUE(bus.requetes().empty());
}

// The interfaces are tried in order until one opens and accepts the version. When all fail, the
// error of the last one is returned: with the first refusing the version and the second not
// opening, the answer is the opening error.
TEST(VigemClient, ConnectTriesEachInterfaceAndClosesWhatItRefused) {
  struct Cas {
    const char* nom;
    std::size_t interfaces;
    std::set<std::size_t> illisibles, fermees, refusees;
    VIGEM_ERROR attendu;
  } cas[] = {
      {"no bus", 0, {}, {}, {}, vigem::kBusAbsent},
      {"path unreadable", 1, {0}, {}, {}, vigem::kBusAbsent},
      {"cannot open", 1, {}, {0}, {}, vigem::kOuvertureImpossible},
      {"old interface version", 1, {}, {}, {0}, vigem::kVersionRefusee},
      {"second interface good", 2, {}, {}, {0}, vigem::kSucces},
      {"last interface decides", 2, {}, {1}, {0}, vigem::kOuvertureImpossible},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    test::FakeBusVigem bus;
    bus.interfaces = c.interfaces;
    bus.cheminsIllisibles = c.illisibles;
    bus.ouverturesRefusees = c.fermees;
    bus.versionsRefusees = c.refusees;
    PVIGEM_CLIENT client = vigem_alloc(bus);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(vigem_connect(client), c.attendu);
    if (c.attendu == vigem::kSucces) {
      EXPECT_EQ(vigem_connect(client), vigem::kDejaConnecte);
      // The device in use is the one left open. Those refused on the way have been closed.
      EXPECT_EQ(bus.fermes(), bus.ouverts() - 1);
    } else {
      // A refused device was closed once, and the handle forgotten.
      EXPECT_EQ(bus.fermes(), bus.ouverts());
      PVIGEM_TARGET t = vigem_target_x360_alloc();
      // Plugging after a failed connect answers that the bus is absent, which shows that no closed
      // handle was kept.
      EXPECT_EQ(vigem_target_add(client, t), vigem::kBusAbsent);
      vigem_target_free(t);
    }
    vigem_disconnect(client);
    vigem_free(client);
    EXPECT_EQ(bus.fermes(), bus.ouverts());
  }
}

// Connects on construction, then disconnects and frees at the end of the scope. It must be
// declared after the bus, so that it is destroyed first and the bus is still there to close the
// device.
struct Client {
  explicit Client(test::FakeBusVigem& bus) : client(vigem_alloc(bus)) {
    EXPECT_EQ(vigem_connect(client), vigem::kSucces);
  }
  ~Client() {
    vigem_disconnect(client);
    vigem_free(client);
  }
  PVIGEM_CLIENT client;
};

// Serial numbers are tried upwards from 1. With 1 and 2 taken, three plug requests go out and the
// third succeeds. The wait-ready request is sent once, for the number found, and its failure does
// not undo the plug: it is kept for the caller to ask about.
TEST(VigemClient, PlugSearchesAFreeSerialAndKeepsTheWaitReadyOutcome) {
  struct Cas {
    const char* nom;
    bool inconnu;
    std::uint32_t erreur;
    bool attendable;
    std::uint32_t erreurGardee;
  } cas[] = {
      {"confirmed", false, 0, true, 0},
      {"driver before wait-ready", true, 0, false, 0},
      {"wait-ready failed", false, 1167, true, 1167},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    test::FakeBusVigem bus;
    bus.numerosPris = {1, 2};
    bus.pretInconnu = c.inconnu;
    bus.erreurPret = c.erreur;
    Client cl(bus);
    PVIGEM_TARGET t = vigem_target_x360_alloc();
    EXPECT_EQ(vigem_target_add(cl.client, t), vigem::kSucces);
    EXPECT_EQ(t->serialNo, 3u);
    EXPECT_EQ(t->state, 2u);
    // A driver that does not know the wait-ready request is reported as unable to wait, with no
    // error kept. A real failure such as 1167 still counts as supported.
    EXPECT_EQ(vigem_target_is_waitable_add_supported(t), c.attendable);
    EXPECT_EQ(vigem_target_wait_ready_error(t), c.erreurGardee);
    EXPECT_EQ(vigem_target_add(cl.client, t), vigem::kDejaBranchee);
    const auto branche = bus.requetes(vigem::kIoBrancher);
    ASSERT_EQ(branche.size(), 3u);
    EXPECT_EQ(branche[2].tampon, octets(vigem::requeteBrancher(3, 0, 0x045E, 0x028E)));
    const auto pret = bus.requetes(vigem::kIoAttendrePret);
    ASSERT_EQ(pret.size(), 1u);
    EXPECT_EQ(pret[0].tampon, octets(vigem::requeteNumero(3)));
    // The client's table is indexed by serial number, and removal empties the slot. Plugging again
    // or removing twice is told from the target's state: 2 while plugged, 3 once removed.
    EXPECT_EQ(cl.client->targets[3], t);

    EXPECT_EQ(vigem_target_remove(cl.client, t), vigem::kSucces);
    EXPECT_EQ(t->state, 3u);
    EXPECT_EQ(cl.client->targets[3], nullptr);
    EXPECT_EQ(vigem_target_remove(cl.client, t), vigem::kNonBranchee);
    vigem_target_free(t);
  }
}

TEST(VigemClient, UpdateReportsTheDriversOutcome) {
  test::FakeBusVigem bus;
  Client cl(bus);
  PVIGEM_TARGET t = vigem_target_x360_alloc();
  const XUSB_REPORT r{0x1000, 255, 0, -32768, 32767, 1, -1};
  // A target that was never plugged is refused before anything reaches the bus.
  EXPECT_EQ(vigem_target_x360_update(cl.client, t, r), vigem::kCibleInvalide);
  EXPECT_TRUE(bus.requetes(vigem::kIoRapportX360).empty());
  ASSERT_EQ(vigem_target_add(cl.client, t), vigem::kSucces);
  struct Cas {
    std::uint32_t erreur;
    VIGEM_ERROR attendu;
  } cas[] = {{0, vigem::kSucces},
             {vigem::erreur::kAccesRefuse, vigem::kCibleInvalide},
             {vigem::erreur::kPeripheriqueRetire, vigem::kBusAbsent},
             {vigem::erreur::kHandleInvalide, vigem::kBusAbsent},
             {31, vigem::kRequeteEchouee}};
  // The same target is used for all five results and each one still sends its report, so a failed
  // update does not block the next.
  for (const Cas& c : cas) {
    bus.erreurRapport = c.erreur;
    EXPECT_EQ(vigem_target_x360_update(cl.client, t, r), c.attendu) << c.erreur;
  }
  const auto rapports = bus.requetes(vigem::kIoRapportX360);
  ASSERT_EQ(rapports.size(), 5u);
  // The signed axes are sent in two's complement, low byte first: -32768 is 00, 80 and 32767 is
  // FF, 7F. Serial 1 comes right after the size.
  EXPECT_EQ(rapports[0].tampon, (Octets{20, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x10, 255, 0, 0x00, 0x80,
                                        0xFF, 0x7F, 1, 0, 0xFF, 0xFF}));
  bus.erreurRetrait = 31;
  EXPECT_EQ(vigem_target_remove(cl.client, t), vigem::kRetraitRefuse);
  // A refused removal leaves the target plugged in state 2, and it can still be freed.
  EXPECT_EQ(t->state, 2u);
  vigem_target_free(t);
}

// The fields are atomic because the callback writes them on the target's notification thread while
// the test reads them.
struct Recu {
  std::atomic<int> appels{0};
  std::atomic<int> large{-1}, petit{-1}, led{-1};
};

void surRecu(PVIGEM_CLIENT, PVIGEM_TARGET, std::uint8_t l, std::uint8_t s, std::uint8_t d,
             void* data) {
  auto* r = static_cast<Recu*>(data);
  r->large = l;
  r->petit = s;
  r->led = d;
  // The call count goes up last, so a reader who sees the new count also sees the values of that
  // call.
  ++r->appels;
}

void surAutre(PVIGEM_CLIENT, PVIGEM_TARGET, std::uint8_t, std::uint8_t, std::uint8_t, void*) {}

// Registration needs a plugged target and a callback, and allows one registration at a time.
TEST(VigemClient, NotificationsReachTheCallbackUntilWithdrawn) {
  test::FakeBusVigem bus;
  Client cl(bus);
  PVIGEM_TARGET t = vigem_target_x360_alloc();
  Recu recu;
  EXPECT_EQ(vigem_target_x360_register_notification(cl.client, t, surRecu, &recu),
            vigem::kCibleInvalide);  // never plugged
  ASSERT_EQ(vigem_target_add(cl.client, t), vigem::kSucces);
  EXPECT_EQ(vigem_target_x360_register_notification(cl.client, t, nullptr, &recu),
            vigem::kCibleInvalide);
  ASSERT_EQ(vigem_target_x360_register_notification(cl.client, t, surRecu, &recu), vigem::kSucces);
  EXPECT_EQ(vigem_target_x360_register_notification(cl.client, t, surRecu, &recu),
            vigem::kDejaInscrit);
  ASSERT_TRUE(bus.attendreNotifications(1));
  ASSERT_TRUE(bus.notifier(1, 200, 100, 2));
  // Waiting until a request is parked again means that the previous notification has been handled,
  // so the values can be read without a sleep.
  ASSERT_TRUE(bus.attendreNotifications(1));
  EXPECT_EQ(recu.appels.load(), 1);
  EXPECT_EQ(recu.large.load(), 200);
  EXPECT_EQ(recu.petit.load(), 100);
  EXPECT_EQ(recu.led.load(), 2);
  const auto n = bus.requetes(vigem::kIoNotificationX360);
  // At least two requests show that the thread asks again after a delivery.
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n[0].tampon, octets(vigem::requeteNotificationX360(1)));
  EXPECT_TRUE(n[0].enRetour);

  // Withdrawing cancels the parked request and ends the thread before it returns.
  vigem_target_x360_unregister_notification(t);
  EXPECT_EQ(bus.notificationsEnAttente(), 0u);
  EXPECT_FALSE(t->filNotification.joinable());
  // After a withdrawal the target accepts a new registration, here with another callback.
  EXPECT_EQ(vigem_target_x360_register_notification(cl.client, t, surAutre, nullptr),
            vigem::kSucces);
  ASSERT_TRUE(bus.attendreNotifications(1));
  // Freed while still registered: this has to cancel the parked request and end the thread too.
  vigem_target_free(t);
  EXPECT_EQ(bus.notificationsEnAttente(), 0u);
}

TEST(VigemClient, APersistentNotificationFailureBacksOffAndEndsOnWithdrawal) {
  // The pause starts at 10 ms and doubles with each failure in a row: the seventh gives 640, and
  // the eighth would give 1280 but is capped at 1000. A count of 1000 still gives the cap, so the
  // doubling must not overflow.
  EXPECT_EQ(vigem::pauseApresEchecs(1), 10u);
  EXPECT_EQ(vigem::pauseApresEchecs(2), 20u);
  EXPECT_EQ(vigem::pauseApresEchecs(7), 640u);
  EXPECT_EQ(vigem::pauseApresEchecs(8), 1000u);
  EXPECT_EQ(vigem::pauseApresEchecs(1000), 1000u);

  test::FakeBusVigem bus;
  Client cl(bus);
  PVIGEM_TARGET t = vigem_target_x360_alloc();
  ASSERT_EQ(vigem_target_add(cl.client, t), vigem::kSucces);
  bus.echouerNotifications(vigem::erreur::kPeripheriqueRetire);
  Recu recu;
  ASSERT_EQ(vigem_target_x360_register_notification(cl.client, t, surRecu, &recu), vigem::kSucces);
  ASSERT_TRUE(bus.attendrePauses(4));
  const auto p = bus.pauses();
  // The thread goes on failing while the test looks, so there may be more than four pauses and
  // just the first four are compared.
  EXPECT_EQ((std::vector<std::uint32_t>(p.begin(), p.begin() + 4)),
            (std::vector<std::uint32_t>{10, 20, 40, 80}));
  // The withdrawal has to end a thread that is in its failure pauses and has no parked request to
  // cancel.
  vigem_target_x360_unregister_notification(t);
  EXPECT_FALSE(t->filNotification.joinable());
  EXPECT_EQ(recu.appels.load(), 0);
  vigem_target_free(t);
}

TEST(VigemClient, ShutdownWhileTheDriverCompletesNotificationsFreesNothingInUse) {
  // The outcome depends on how the threads interleave, so the whole shutdown is repeated twenty
  // times.
  for (int tour = 0; tour < 20; ++tour) {
    test::FakeBusVigem bus;
    PVIGEM_CLIENT client = vigem_alloc(bus);
    ASSERT_EQ(vigem_connect(client), vigem::kSucces);
    Recu recu;
    PVIGEM_TARGET cibles[4];
    for (PVIGEM_TARGET& t : cibles) {
      t = vigem_target_x360_alloc();
      ASSERT_EQ(vigem_target_add(client, t), vigem::kSucces);
      ASSERT_EQ(vigem_target_x360_register_notification(client, t, surRecu, &recu), vigem::kSucces);
    }
    // All four threads have a request parked before the shutdown starts, so it always meets live
    // notifications.
    ASSERT_TRUE(bus.attendreNotifications(4));
    std::atomic<bool> fini{false};
    // Completes notifications for the serials 1 to 4 without a break until the targets are freed.
    // It is joined before the bus goes out of scope, because it calls the bus.
    std::thread pilote([&] {
      while (!fini)
        for (std::uint32_t n = 1; n <= 4; ++n) bus.notifier(n, 1, 2, 3);
    });
    // The driver thread's shutdown order: disconnect, free, then the
    // targets without removing them.
    vigem_disconnect(client);
    vigem_free(client);
    // The client is already gone here, so freeing a target must not depend on it.
    for (PVIGEM_TARGET t : cibles) vigem_target_free(t);
    fini = true;
    pilote.join();
    EXPECT_EQ(bus.notificationsEnAttente(), 0u);
    EXPECT_EQ(bus.fermes(), bus.ouverts());
  }
}

}  // namespace

// Under wine there is no ViGEmBus: the real SetupAPI discovery finds no
// interface of the bus class.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_session_entourage.h"
#include "input/manettes_vigem.h"
#include "input/vigem_client.h"

namespace {

// Fetching the real bus still has to leave an allocated client behind: the failed connect keeps
// the client valid, with a null bus handle, and it still goes through disconnect and free.
TEST(ManettesWindows, WithoutTheBusConnectAnswersNoBus) {
  PVIGEM_CLIENT client = vigem_alloc();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(vigem_connect(client), vigem::kBusAbsent);
  EXPECT_EQ(client->busHandle, nullptr);
  vigem_disconnect(client);
  vigem_free(client);
}

// Two pads are plugged on the same service. Both get the unreachable answer, yet the log holds the
// missing-driver line once, so the message is tied to the service and not to the pad.
TEST(ManettesWindows, WithoutTheBusAPlugIsAnsweredUnreachableAndLoggedOnce) {
  test::JournalDepuis journal;
  manettes_vigem::Service service(port::horlogeSysteme(), vigem::systeme());
  {
    // The inner block destroys the model and the pilot before the service is stopped, since the
    // pilot was built on a reference to that service.
    PiloteVigem p(service);
    manettes::Manettes m(p);
    for (std::uint16_t numero = 1; numero <= 2; ++numero) {
      manettes::Message msg;
      msg.numero = numero;
      msg.connectee = true;
      m.recevoir(msg, numero);
      manettes::Branchement r = manettes::kBranchee;
      bool repondu = false;
      // The answer does not come back from recevoir itself, so it is polled with 1 ms sleeps for
      // up to 5000 turns before the test gives up.
      for (int i = 0; i < 5000 && !repondu; ++i) {
        repondu = p.resultat(0, r);
        if (!repondu) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(repondu);
      EXPECT_EQ(r, manettes::kInjoignable);
      m.surveiller(numero);
      EXPECT_TRUE(m.piloteInjoignable());
    }
  }
  EXPECT_TRUE(service.arreter(2000));
  EXPECT_EQ(journal.occurrences("manettes: pilote ViGEmBus absent (code 0xe0000001)"), 1);
}

}  // namespace

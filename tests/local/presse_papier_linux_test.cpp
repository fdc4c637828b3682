/*
 * Runs the clipboard operation against a real SessionHolder, with a manual clock and a sequence
 * number set by hand. The opening is recorded under the holder's count of opened sessions, which
 * ties it to that session.
 */
#include <gtest/gtest.h>

#include "fake_session_entourage.h"
#include "local/presse_papier.h"
#include "session/session.h"
#include "support.h"

namespace {

TEST(PressePapierLinux, OperationFollowsTheHolderAndThePhone) {
  test::HorlogeManuelle horloge;
  auto ev = std::make_shared<test::Evenements>();
  SessionHolder h(&horloge);
  h.replace(std::make_unique<StreamSession>(0x42, "10.0.0.1", 5000, 5001,
                                            std::vector<DisplayInfo>{}, nullptr,
                                            test::entourageEnregistre(ev, &horloge)));
  // The number is 70 when the opening is recorded and 75 afterwards, so the reply can be seen to
  // tell the two apart.
  presse_papier::detail::poserSequence(70);
  presse_papier::noterOuverture(presse_papier::ouvertureDuProcessus(),
                                static_cast<std::uint32_t>(h.ouvertes.load()), 70);
  presse_papier::detail::poserSequence(75);
  // Phone not heard yet: not in session.
  EXPECT_EQ(presse_papier::operation(&h), "{\"ok\":true,\"en_session\":false,\"courant\":75}\n");
  {
    std::lock_guard<std::mutex> l(h.mutex);
    h.courante->dernierSigne = h.courante->maintenantMs();
  }
  EXPECT_EQ(presse_papier::operation(&h),
            "{\"ok\":true,\"en_session\":true,\"ouverture\":70,\"courant\":75}\n");
  // 5001 ms after the phone's last sign the reply leaves the session state, although the holder
  // still has the session.
  horloge.avancer(std::chrono::milliseconds(5001));
  EXPECT_EQ(presse_papier::operation(&h), "{\"ok\":true,\"en_session\":false,\"courant\":75}\n");
  h.stop();
}

}  // namespace

// The standby operation of the local API over the process's standby state and
// the Linux stand-in: its lock is seen at once, its screen-off is one log line.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "agent/veille.h"
#include "fake_session_entourage.h"
#include "local/operations.h"
#include "port/json.h"
#include "session/session.h"
#include "support.h"

namespace {

std::string veilleDuPoste(SessionHolder* d) {
  const std::string ligne = "{\"op\":\"veille_du_poste\"}";
  return api_locale::traiter(json::jsonField(ligne, "op"), ligne, api_locale::Contexte{d, nullptr});
}

constexpr const char* kEteint = "veille: ecran eteint\r\n";

TEST(VeilleDuPoste, TheScreenGoesOffAtOnceUnlessThePhoneIsThere) {
  test::HorlogeManuelle horloge;
  SessionHolder h(&horloge);
  // No holder, a holder without a session, a session whose phone is silent:
  // the workstation is locked and its screen goes off at once.
  {
    test::JournalDepuis journal;
    EXPECT_EQ(veilleDuPoste(nullptr), "{\"ok\":true}\n");
    EXPECT_EQ(veilleDuPoste(&h), "{\"ok\":true}\n");
    EXPECT_EQ(journal.occurrences("veille: verrouillee\r\n"), 2);
    EXPECT_EQ(journal.occurrences(kEteint), 2);
  }
  auto ev = std::make_shared<test::Evenements>();
  h.replace(std::make_unique<StreamSession>(0x62, "10.1.1.1", 48200, 48201,
                                            std::vector<DisplayInfo>{}, nullptr,
                                            test::entourageEnregistre(ev, &horloge)));
  ASSERT_NE(h.courante, nullptr);
  ASSERT_FALSE(h.courante->telephonePresent());
  {
    test::JournalDepuis journal;
    EXPECT_EQ(veilleDuPoste(&h), "{\"ok\":true}\n");
    EXPECT_EQ(journal.occurrences(kEteint), 1);
  }

  // The phone is there: locked now, the screen-off waits for the session's
  // end (which the session reports to the standby state as it stops).
  {
    std::lock_guard<std::mutex> l(h.mutex);
    h.courante->dernierSigne = h.courante->maintenantMs();
  }
  ASSERT_TRUE(h.courante->telephonePresent());
  test::JournalDepuis journal;
  EXPECT_EQ(veilleDuPoste(&h), "{\"ok\":true}\n");
  EXPECT_EQ(journal.occurrences("veille: verrouillee\r\n"), 1);
  EXPECT_EQ(journal.occurrences(kEteint), 0);
  veille::finDeSession();
  EXPECT_EQ(journal.occurrences(kEteint), 1);
  veille::finDeSession();  // nothing left pending
  EXPECT_EQ(journal.occurrences(kEteint), 1);
}

}  // namespace

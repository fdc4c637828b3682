/*
 * Checks how the clipboard reply is built from an opening record, the control state, the count of
 * opened sessions and the current number.
 */
#include <gtest/gtest.h>

#include "local/presse_papier.h"

namespace {

TEST(PressePapier, ReplyTellsTheOpeningOnlyDuringTheSameControlledSession) {
  // A record that was never written must not match a holder that has opened 0 sessions, even with
  // control on.
  presse_papier::OuvertureDeSession jamais;
  EXPECT_EQ(presse_papier::reponse(jamais, true, 0, 12),
            "{\"ok\":true,\"en_session\":false,\"courant\":12}\n");

  presse_papier::OuvertureDeSession o;
  presse_papier::noterOuverture(o, 3, 40);
  struct Cas {
    bool priseEnMain;
    std::uint32_t ouvertes;
    const char* attendu;
  };
  // The opening 40 was noted for session 3, so only control on with a count of 3 reveals it. The
  // current number is the largest 32-bit value and must print unsigned.
  const Cas cas[] = {
      {true, 3, "{\"ok\":true,\"en_session\":true,\"ouverture\":40,\"courant\":4294967295}\n"},
      {false, 3, "{\"ok\":true,\"en_session\":false,\"courant\":4294967295}\n"},
      // A later session opened without the record being written is another session.
      {true, 4, "{\"ok\":true,\"en_session\":false,\"courant\":4294967295}\n"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.attendu);
    EXPECT_EQ(presse_papier::reponse(o, c.priseEnMain, c.ouvertes, 4294967295u), c.attendu);
  }
}

TEST(PressePapier, OperationWithoutHolderIsNotInSession) {
  const std::string r = presse_papier::operation(nullptr);
  EXPECT_EQ(r.rfind("{\"ok\":true,\"en_session\":false,\"courant\":", 0), 0u) << r;
  EXPECT_EQ(r.back(), '\n');
}

}  // namespace

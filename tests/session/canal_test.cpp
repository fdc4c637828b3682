/*
 * Checks that lireAnnonceSession reads each field of a session announcement on its own: a missing
 * or malformed one comes back as an empty string or port 0, and the others keep their values.
 */
#include <gtest/gtest.h>

#include "session/canal.h"

namespace {

TEST(Canal, ReadsTheSessionAnnouncement) {
  struct Cas {
    const char* texte;
    const char* id;
    const char* ip;
    int video, cmd;
  };
  // A port is its leading run of digits, accepted up to 65535: 12ab gives 12 and 007 gives 7,
  // while 65536, -5 and a quoted 5 give 0.
  const Cas cas[] = {
      {R"({"op":"session","session_id":"ab12","relay_ip":"10.0.0.2","video_port":48200,"cmd_port":48201})",
       "ab12", "10.0.0.2", 48200, 48201},
      {"{\"session_id\" :\t \"x\", \"relay_ip\":\"1.2.3.4\" ,\"video_port\": \t65535,\"cmd_port\":1}",
       "x", "1.2.3.4", 65535, 1},
      {R"({"session_id":12,"relay_ip":"1.1.1.1","video_port":70000,"cmd_port":"5"})", "", "1.1.1.1",
       0, 0},
      {R"({"session_id":"a","video_port":-5,"cmd_port":65536})", "a", "", 0, 0},
      {R"({"session_id":"a","relay_ip":"1.1.1.1","video_port":12ab,"cmd_port":007})", "a",
       "1.1.1.1", 12, 7},
      {R"({"session_id":"unterminated)", "", "", 0, 0},
      {R"({"session_id":)", "", "", 0, 0},
      {"", "", "", 0, 0},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.texte);
    const auto a = agent::canal::lireAnnonceSession(c.texte);
    EXPECT_EQ(a.session_id, c.id);
    EXPECT_EQ(a.relay_ip, c.ip);
    EXPECT_EQ(a.video_port, c.video);
    EXPECT_EQ(a.cmd_port, c.cmd);
  }
}

TEST(Canal, HugeDigitRunsDoNotOverflow) {
  // 5000 nines exceed every built-in integer type, so the result must be 0, as for 65536, and not
  // a wrapped value that could pass for a valid port.
  const std::string t = "{\"video_port\":" + std::string(5000, '9') + "}";
  EXPECT_EQ(agent::canal::lireAnnonceSession(t).video_port, 0);
}

}  // namespace

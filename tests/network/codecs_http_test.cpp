// The directory protocol's codecs, the request text, the reply reader and
// the log limiter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "network/codecs.h"
#include "network/http_relai.h"

namespace {

// Fixes, byte for byte, the text forms used with the relay: base64 both ways, lowercase hex, the
// HTTP request, the reading of a raw HTTP reply, and the rule that spaces out repeated log lines.
// The functions are called directly on literal input, with no socket and no real clock. The only
// state kept from one call to the next is the InstantLimiteur of each log point.
std::string decode(const std::string& t) {
  const auto v = agent::base64Decode(t);
  return std::string(v.begin(), v.end());
}

std::string encode(const std::string& s) {
  return agent::base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Base64, VecteursDeLaRfc4648) {
  const std::pair<const char*, const char*> cas[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [clair, code] : cas) {
    EXPECT_EQ(encode(clair), code);
    EXPECT_EQ(decode(code), clair);
  }
  // These 24 bits split into 62, 63, 62, 63, the two values whose characters are neither letters
  // nor digits.
  const std::uint8_t tout[3] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(agent::base64Encode(tout, 3), "+/+/");
}

TEST(Base64, DecodageTolerant) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(decode("Z m 9 v\nY\tm F y"), "foobar");
  EXPECT_EQ(decode("Zm9v=YmFy"), "foo");  // stops at the first padding
  // The length is given because a plain literal would end at the NUL; the decoder skips that byte
  // and goes on.
  EXPECT_EQ(decode(std::string("Zm9v\0YmFy", 9)), "foo");
  // Two characters carry 12 bits: one whole byte, "b", and four bits over. A lone "Z" has six bits
  // and gives nothing.
  EXPECT_EQ(decode("Zm9vYg"), "foob");    // leftover bits dropped
  EXPECT_EQ(decode("Z"), "");
  EXPECT_EQ(decode("*Zm9v*"), "foo");
}

TEST(Hex, MinusculesHautDAbord) {
  EXPECT_EQ(agent::enHex({0x00, 0xAB}), "00ab");
  EXPECT_EQ(agent::enHex({}), "");
}

TEST(RequeteHttp, OctetPourOctet) {
  EXPECT_EQ(agent::http::requete("relai.exemple", "/directory/agent", "tok", "{\"a\":1}", ""),
            "POST /directory/agent HTTP/1.1\r\nHost: relai.exemple\r\nX-Control-Token: tok\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
            "{\"a\":1}");
  // The ticket header appears only when there is a ticket, and an empty body still announces a
  // length of 0.
  EXPECT_EQ(agent::http::requete("h", "/p", "t", "", "ab12"),
            "POST /p HTTP/1.1\r\nHost: h\r\nX-Control-Token: t\r\nX-Ticket-Poste: ab12\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ReponseHttp, StatutCorpsEtOk) {
  // ok and status are read separately. Status 0 means no usable code was found, which can go with
  // ok true, as in the HTTX row; without a blank line ok is false even for a 200.
  struct Cas {
    std::string reponse;
    bool ok;
    int status;
    std::string corps;
  } cas[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", true, 200, "{\"x\":1}"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"HTTP/1.1 403 Forbidden\r\nX: 2\r\n\r\n{}", false, 403, "{}"},
      {"HTTP/1.1 403 Forbidden\r\nX: 200\r\n\r\n", false, 403, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", true, 200, "ab"},  // length not checked
      {"HTTP/1.1 099 X\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 20\r\n\r\n", true, 0, ""},          // first line under 12 bytes
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false, 200, ""},  // no blank line: status kept
      {"HTTP/1.1 200 OK", false, 0, ""},
      {"", false, 0, ""},
      {"HTTX/1.1 200 OK\r\n\r\nz", true, 0, "z"},
      {"HTTP/1.1 2a0 OK\r\n\r\n", true, 0, ""},
  };
  for (const Cas& c : cas) {
    // Both outputs start at values the row does not expect, so a call that left one unwritten
    // would fail.
    bool ok = !c.ok;
    int status = -1;
    EXPECT_EQ(agent::http::lireReponse(c.reponse, ok, &status), c.corps) << c.reponse;
    EXPECT_EQ(ok, c.ok) << c.reponse;
    EXPECT_EQ(status, c.status) << c.reponse;
  }
  bool ok = false;
  EXPECT_EQ(agent::http::lireReponse("HTTP/1.1 200 OK\r\n\r\nb", ok, nullptr), "b");
  EXPECT_TRUE(ok);
}

TEST(Limiteur, UneLigneParTranche600sEtPremiereToujours) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point(hours(5000));
  agent::InstantLimiteur a, b;
  EXPECT_TRUE(agent::aDireMaintenant(a, t0));
  EXPECT_TRUE(agent::aDireMaintenant(b, t0 + seconds(1)));  // independent points
  // The limit is strict: at exactly 600 s the line is still held back, and 1 ns later it passes.
  // This refused call does not restart the wait, or the next one would be refused too.
  EXPECT_FALSE(agent::aDireMaintenant(a, t0 + seconds(600)));
  EXPECT_TRUE(agent::aDireMaintenant(a, t0 + seconds(600) + nanoseconds(1)));
  // Counted from the line just allowed, only about 300 s have passed.
  EXPECT_FALSE(agent::aDireMaintenant(a, t0 + seconds(900)));
}

}  // namespace

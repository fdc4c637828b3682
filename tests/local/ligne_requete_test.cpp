/*
 * Runs the request line reader against a scripted connection and a fake clock, so that time limits
 * of several seconds are tested without waiting. The reader waits, looks at the bytes and takes
 * them through the source, whose waits are the only thing that moves the clock. The cases cover a
 * line cut into pieces, the time limit, a closed stream and the greatest length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "local/ligne_requete.h"

namespace {

using api_locale::Lecture;

// A connection as a script: pieces of bytes that become readable at given
// times, then an end of stream or nothing. Waiting advances the fake clock.
class SourceScriptee final : public api_locale::SourceLigne {
 public:
  struct Piece {
    std::int64_t quand;
    std::string octets;
  };
  // Must be in order of time: only the front piece is compared with the clock.
  std::deque<Piece> pieces;
  bool finDeFlux = false;
  std::int64_t t = 0;
  std::string tampon;  // readable now

  // Returns 1 when there is something to read and 0 when the wait ran out. The clock jumps
  // straight to the next arrival if it falls within the wait, otherwise it advances by the whole
  // wait.
  int attendre(int ms) override {
    avancer();
    // An ended stream counts as readable, as on a socket; the reader then gets 0 bytes and learns
    // of the end that way.
    if (!tampon.empty() || (pieces.empty() && finDeFlux)) return 1;
    if (!pieces.empty() && pieces.front().quand <= t + ms) {
      t = pieces.front().quand;
      avancer();
      return 1;
    }
    t += ms;
    return 0;
  }
  long regarder(std::uint8_t* b, std::size_t n) override {
    if (tampon.empty()) return 0;
    n = std::min(n, tampon.size());
    std::memcpy(b, tampon.data(), n);
    return static_cast<long>(n);
  }
  // Built on regarder so that exactly the bytes copied are removed, and what follows stays for the
  // next reader.
  long prendre(std::uint8_t* b, std::size_t n) override {
    const long r = regarder(b, n);
    if (r > 0) tampon.erase(0, static_cast<std::size_t>(r));
    return r;
  }
  std::int64_t maintenantMs() override { return t; }

 private:
  void avancer() {
    while (!pieces.empty() && pieces.front().quand <= t) {
      tampon += pieces.front().octets;
      pieces.pop_front();
    }
  }
};

// The reading starts at time 0, like the fake clock, so the times in the scripts are also the time
// elapsed.
Lecture lire(SourceScriptee& s, std::string& ligne, std::size_t max = 16777216) {
  api_locale::ReglesLecture r;
  r.longueurMax = max;
  return api_locale::lireLigne(s, r, 0, ligne);
}

// The line feed arrives at 4900 ms, inside the default limit of 5000. It is consumed but not
// returned.
TEST(LigneRequete, PiecesWithinTheLimitMakeOneLineAndLeaveTheRest) {
  SourceScriptee s;
  s.pieces = {{0, "{\"op\":"}, {2000, "\"status\"}\r"}, {4900, "\n{\"op\":\"x\"}\n"}};
  std::string ligne;
  EXPECT_EQ(lire(s, ligne), Lecture::kLigne);
  EXPECT_EQ(ligne, "{\"op\":\"status\"}\r");  // the carriage return stays
  EXPECT_EQ(s.tampon, "{\"op\":\"x\"}\n");      // nothing after the line feed is taken
}

// The limit is exclusive: a line feed at 4999 ms is served, one at 5000 is too late. The final
// check on the clock shows that the reader did not wait far beyond its limit.
TEST(LigneRequete, TimeLimitAndEndsOfStream) {
  const struct {
    std::deque<SourceScriptee::Piece> pieces;
    bool fin;
    Lecture attendu;
  } cas[] = {
      {{{0, "{\"op\":"}, {5000, "\n"}}, false, Lecture::kDelaiEcoule},  // the line feed comes too late
      {{{4999, "{}\n"}}, false, Lecture::kLigne},
      {{}, false, Lecture::kDelaiEcoule},                             // nothing ever
      {{{0, "{\"op\""}}, true, Lecture::kFermee},                     // closed before the line feed
      {{}, true, Lecture::kFermee},
      {{{0, "\n"}}, false, Lecture::kLigne},                          // an empty line
  };
  for (const auto& c : cas) {
    SourceScriptee s;
    s.pieces = c.pieces;
    s.finDeFlux = c.fin;
    std::string ligne;
    EXPECT_EQ(lire(s, ligne), c.attendu);
    EXPECT_LE(s.t, 5500);
  }
}

// The line feed is not counted: with a limit of 16, sixteen letters and a line feed pass,
// seventeen do not.
TEST(LigneRequete, LongestLineIsServedOneMoreByteIsNot) {
  for (std::size_t max : {std::size_t{16}, std::size_t{16777216}}) {
    SourceScriptee s;
    s.pieces = {{0, std::string(max, 'a') + "\n"}};
    std::string ligne;
    EXPECT_EQ(lire(s, ligne, max), Lecture::kLigne);
    EXPECT_EQ(ligne.size(), max);

    SourceScriptee t;
    t.pieces = {{0, std::string(max + 1, 'a') + "\n"}};
    EXPECT_EQ(lire(t, ligne, max), Lecture::kTropLongue);
  }
}

}  // namespace

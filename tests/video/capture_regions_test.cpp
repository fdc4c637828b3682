// The pure steps of the capture: metadata reads with their retry, region
// assembly, performance-counter time, cursor placement, issue names.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "video/capture_dxgi.h"

namespace {

using video::Rect;
using video::RectDeplace;

// A metadata source as DXGI answers it: fills the buffer when it is big
// enough, else "more data" with the bytes needed; can be told to fail or to
// keep asking for more.
template <class T>
struct Source {
  std::vector<T> contenu;
  std::int32_t echec = 0;
  int plusEncore = 0;  // calls that answer "more data" whatever the buffer
  std::vector<std::uint32_t> tailles;  // buffer size of every call

  // The order of the checks matters: the size is logged before any exit, so even a failing call
  // counts. An injected failure returns without writing requis, so a reader must not use that
  // value after a real error. The forced "more data" answers come before the size test, which lets
  // them refuse a buffer that is already big enough.
  std::int32_t operator()(T* d, std::uint32_t octets, std::uint32_t* requis) {
    tailles.push_back(octets);
    if (echec) return echec;
    const auto besoin = static_cast<std::uint32_t>(contenu.size() * sizeof(T));
    if (plusEncore > 0) {
      // The size asked for is two entries above the real need, so a retry can be told apart from
      // one sized on the contents. With 5 rectangles of 16 bytes, the need is 80 but 112 is asked,
      // and the retry gets 112 / 16 + 1 = 8 entries, 128 bytes.
      --plusEncore;
      *requis = besoin + 2 * sizeof(T);
      return video::hr::kMoreData;
    }
    *requis = besoin;
    if (octets < besoin) return video::hr::kMoreData;
    // An empty source has nothing to copy, and its data() may be null, which memcpy does not
    // accept even for zero bytes.
    if (besoin) std::memcpy(d, contenu.data(), besoin);
    return 0;
  }
};

RectDeplace deplace(int x, int y, Rect r) { return RectDeplace{{x, y}, r}; }

// The buffer sizes seen by the source pin down both the spare entry and the single retry. In the
// last case the first call offers 176 bytes, the refusal asks for 16 + 32 = 48, the second offers
// 48 / 16 + 1 = 4 entries, 64 bytes, and a second refusal ends the read with false.
TEST(LectureRegions, SizesRetriesAndShrinks) {
  struct Cas {
    const char* nom;
    std::uint32_t annoncee;
    std::size_t n;
    int plusEncore;
    bool reussit;
    std::vector<std::uint32_t> tailles;
  } cas[] = {
      // M / 16 + 1 entries of 16 bytes
      {"taille suffisante", 64, 3, 0, true, {80}},
      {"aucune region", 64, 0, 0, true, {80}},
      {"tampon trop petit puis assez", 16, 5, 0, true, {32, 96}},
      // the retry takes the size asked for, not the size needed
      {"taille demandee plus grande", 16, 5, 1, true, {32, 128}},
      {"plus de donnees deux fois", 160, 1, 2, false, {176, 64}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Source<Rect> s;
    // Each rectangle carries its index, so a lost, repeated or reordered entry breaks the
    // comparison.
    for (std::size_t i = 0; i < c.n; ++i) s.contenu.push_back(Rect{int(i), 0, int(i) + 1, 1});
    s.plusEncore = c.plusEncore;
    std::vector<Rect> tampon;
    const bool ok = video::lireRegions(tampon, c.annoncee, s);
    EXPECT_EQ(ok, c.reussit);
    EXPECT_EQ(s.tailles, c.tailles);
    if (ok) {
      EXPECT_EQ(tampon, s.contenu);
    }
  }
}

TEST(LectureRegions, RequiredSizeBeyondTheBufferIsNotTrusted) {
  // A source claiming it wrote more than the buffer holds must not make the
  // vector report entries that were never written.
  std::vector<RectDeplace> tampon;
  auto menteuse = [](RectDeplace*, std::uint32_t, std::uint32_t* requis) {
    *requis = 1000 * sizeof(RectDeplace);
    return 0;
  };
  // 48 announced bytes give 48 / 24 + 1 = 3 entries, and the claim of 1000 is cut down to those 3.
  ASSERT_TRUE(video::lireRegions(tampon, 48, menteuse));
  EXPECT_EQ(tampon.size(), 3u);
}

TEST(LectureRegions, SteadyStateKeepsStorage) {
  Source<Rect> s;
  s.contenu.assign(40, Rect{1, 2, 3, 4});
  std::vector<Rect> tampon;
  // This first read sets the high-water mark. The later, smaller reads must shrink the size only:
  // a new address or capacity would mean an allocation in the middle of a capture.
  ASSERT_TRUE(video::lireRegions(tampon, 40 * 16, s));
  const Rect* avant = tampon.data();
  const std::size_t capacite = tampon.capacity();
  s.contenu.assign(3, Rect{5, 6, 7, 8});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(video::lireRegions(tampon, 3 * 16, s));
  EXPECT_EQ(tampon.size(), 3u);
  EXPECT_EQ(tampon.data(), avant);
  EXPECT_EQ(tampon.capacity(), capacite);
}

// The vectors live across calls to faire, as they would from frame to frame, so one instance can
// show both stale contents and reallocation.
struct Assemblage {
  std::vector<RectDeplace> deplaces;
  std::vector<Rect> sales, rects;
  Source<RectDeplace> sd;
  Source<Rect> ss;
  void faire(std::uint32_t m, bool nouvelle) {
    // If the assembly appended instead of replacing, these two rectangles would show up in the
    // result, including in the cases that expect an empty list.
    rects.assign(2, Rect{9, 9, 9, 9});  // left over from an earlier frame
    video::assemblerRegions(m, nouvelle, 1920, 1080, deplaces, sales, rects, sd, ss);
  }
};

TEST(AssemblageRegions, MovedDestinationsFirstThenDirty) {
  Assemblage a;
  // Only the destination rectangles reach the result; the source points (0, 0) and (5, 5) do not.
  a.sd.contenu = {deplace(0, 0, {10, 10, 20, 20}), deplace(5, 5, {30, 30, 40, 40})};
  a.ss.contenu = {Rect{1, 1, 2, 2}, Rect{10, 10, 20, 20}, Rect{0, 0, 4000, 4000}};
  a.faire(2 * 24 + 3 * 16, true);
  // Order kept, no clipping, no deduplication.
  EXPECT_EQ(a.rects, (std::vector<Rect>{{10, 10, 20, 20}, {30, 30, 40, 40}, {1, 1, 2, 2}, {10, 10, 20, 20},
                                        {0, 0, 4000, 4000}}));
}

// An unreadable list gives the whole frame even without a new image, since what changed is
// unknown. Lists that were read and are empty give the whole frame only when there is a new image,
// and nothing otherwise.
TEST(AssemblageRegions, FallbacksToTheWholeFrame) {
  const Rect plein{0, 0, 1920, 1080};
  struct Cas {
    const char* nom;
    std::uint32_t m;
    bool nouvelle;
    std::int32_t echecDeplaces, echecSales;
    // Two refusals are needed to make a read fail, because the first one is absorbed by the retry.
    int plusDeplaces, plusSales;
    std::vector<Rect> attendu;
  } cas[] = {
      {"pointeur seul sans metadonnees", 0, false, 0, 0, 0, 0, {}},
      {"image sans metadonnees", 0, true, 0, 0, 0, 0, {plein}},
      {"metadonnees vides", 40, true, 0, 0, 0, 0, {plein}},
      {"metadonnees vides sans image", 40, false, 0, 0, 0, 0, {}},
      {"deplaces illisibles", 40, true, video::hr::kEFail, 0, 0, 0, {plein}},
      {"deplaces illisibles sans image", 40, false, video::hr::kEFail, 0, 0, 0, {plein}},
      {"sales illisibles", 40, false, 0, video::hr::kAccessLost, 0, 0, {plein}},
      {"deplaces toujours trop grands", 40, true, 0, 0, 2, 0, {plein}},
      {"sales toujours trop grands", 40, false, 0, 0, 0, 2, {plein}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Assemblage a;
    a.sd.echec = c.echecDeplaces;
    a.ss.echec = c.echecSales;
    a.sd.plusEncore = c.plusDeplaces;
    a.ss.plusEncore = c.plusSales;
    a.faire(c.m, c.nouvelle);
    EXPECT_EQ(a.rects, c.attendu);
  }
}

TEST(AssemblageRegions, FailedMoveReadSkipsTheDirtyRead) {
  Assemblage a;
  a.sd.echec = video::hr::kEFail;
  a.ss.contenu = {Rect{1, 1, 2, 2}};
  a.faire(64, true);
  // The source logs every call, so an empty log proves it was never asked, not merely that its
  // answer was dropped.
  EXPECT_TRUE(a.ss.tailles.empty());
}

TEST(AssemblageRegions, SteadyStateAllocatesNothing) {
  Assemblage a;
  a.sd.contenu.assign(10, deplace(0, 0, {1, 1, 2, 2}));
  a.ss.contenu.assign(30, Rect{3, 3, 4, 4});
  a.faire(10 * 24 + 30 * 16, true);
  const auto* r = a.rects.data();
  const auto* d = a.deplaces.data();
  const auto* s = a.sales.data();
  // The mix changes each turn while the total stays at i + (30 - i) = 30 rectangles, below the 40
  // of the first frame, so no vector has a reason to grow.
  for (int i = 0; i < 10; ++i) {
    a.sd.contenu.resize(static_cast<std::size_t>(i));
    a.ss.contenu.resize(static_cast<std::size_t>(30 - i));
    a.faire(static_cast<std::uint32_t>(10 * 24 + 30 * 16), true);
  }
  EXPECT_EQ(a.rects.data(), r);
  EXPECT_EQ(a.deplaces.data(), d);
  EXPECT_EQ(a.sales.data(), s);
  EXPECT_EQ(a.rects.size(), 9u + 21u);
}

// Results are truncated, and a negative time or a frequency of zero or less gives 0. In the last
// case the time is below one second's worth of ticks, so splitting off whole seconds is not
// enough: the remainder times 1e6 overflows 64 bits too.
TEST(TempsQpc, MicrosecondsWithoutOverflow) {
  struct Cas {
    std::int64_t t, f;
    std::uint64_t us;
  } cas[] = {
      {0, 10000000, 0},
      {5, 0, 0},
      {5, -1, 0},
      {-5, 10000000, 0},
      {1, 10000000, 0},
      {10, 10000000, 1},
      {12345678901, 10000000, 1234567890},
      {3000000, 3000000, 1000000},
      {1, 3, 333333},
      // Naive t * 1e6 would overflow here.
      {std::numeric_limits<std::int64_t>::max(), 10000000, 922337203685477580ull},
      {std::numeric_limits<std::int64_t>::max() - 1, std::numeric_limits<std::int64_t>::max(), 999999},
  };
  for (const Cas& c : cas) EXPECT_EQ(video::qpcEnMicrosecondes(c.t, c.f), c.us) << c.t << " / " << c.f;
}

// The position is the pointer minus the hotspot minus the display's corner. For x = -2040 with a
// hotspot of 8, that is -2040 - 8 + 1920 = -128, the last value still drawn; one pixel further is
// refused.
TEST(PositionCurseur, DrawnUpTo128BeyondTopLeftNeverBeyondRightBottom) {
  const Rect bureau{-1920, 0, 0, 1080};  // a display left of the primary one
  struct Cas {
    int ex, ey, hx, hy;
    bool dessine;
    int x, y;
  } cas[] = {
      {-1920, 0, 0, 0, true, 0, 0},
      {-1920 - 128, 0, 0, 0, true, -128, 0},
      {-1920 - 129, 0, 0, 0, false, 0, 0},
      {-1920, -128, 0, 0, true, 0, -128},
      {-1920, -129, 0, 0, false, 0, 0},
      {-1920 - 120, 0, 8, 0, true, -128, 0},  // the hotspot moves the image further out
      {-1920 - 121, 0, 8, 0, false, 0, 0},
      {0, 1080, 0, 0, true, 1920, 1080},  // on the edge: still "drawn" (nothing visible)
      {1, 0, 0, 0, false, 0, 0},
      {-1000, 1081, 0, 0, false, 0, 0},
      {-1000, 1085, 3, 5, true, 917, 1080},
  };
  for (const Cas& c : cas) {
    // No case expects 42, so an accepted cursor whose position was never written fails the
    // comparison.
    video::Point p{42, 42};
    const bool d = video::positionCurseur({c.ex, c.ey}, {c.hx, c.hy}, bureau, 1920, 1080, p);
    EXPECT_EQ(d, c.dessine) << c.ex << "," << c.ey;
    if (d && c.dessine) {
      EXPECT_EQ(p, (video::Point{c.x, c.y}));
    }
  }
  // Extreme coordinates must not wrap into the drawable range.
  video::Point p;
  // The true difference is 2^32 - 1, which wraps to -1 in 32 bits, a value inside the range from
  // -128 to 1920 that would be drawn.
  EXPECT_FALSE(video::positionCurseur({std::numeric_limits<std::int32_t>::max(), 0}, {0, 0},
                                      Rect{std::numeric_limits<std::int32_t>::min(), 0, 0, 0}, 1920, 1080, p));
}

TEST(NomIssue, TextsAndUnknown) {
  EXPECT_STREQ(DxgiCapture::nomIssue(DxgiCapture::Issue::image), "image");
  EXPECT_STREQ(DxgiCapture::nomIssue(DxgiCapture::Issue::attente), "attente");
  EXPECT_STREQ(DxgiCapture::nomIssue(DxgiCapture::Issue::accesPerdu), "acces perdu");
  EXPECT_STREQ(DxgiCapture::nomIssue(DxgiCapture::Issue::erreur), "erreur");
  EXPECT_STREQ(DxgiCapture::nomIssue(static_cast<DxgiCapture::Issue>(4)), "inconnue");
}

TEST(NomIssue, FailedAcquisitionMapping) {
  using I = DxgiCapture::Issue;
  // A timeout is an ordinary wait and lost access has its own issue; the other codes tried here
  // all fall to the general error.
  struct Cas {
    std::int32_t code;
    I issue;
  } cas[] = {
      {video::hr::kWaitTimeout, I::attente},      {video::hr::kAccessLost, I::accesPerdu},
      {video::hr::kInvalidCall, I::erreur},       {video::hr::kEFail, I::erreur},
      {static_cast<std::int32_t>(0x887A0007u), I::erreur},  // DXGI_ERROR_DEVICE_RESET
  };
  for (const Cas& c : cas) EXPECT_EQ(DxgiCapture::issueEchecAcquisition(c.code), c.issue) << std::hex << c.code;
}

TEST(NouvelleCapture, NothingOpenedIsAnErrorThatKeepsTheLastCode) {
  DxgiCapture c;
  // A capture that has not been tried yet does not ask to be rebuilt; the failed acquire below is
  // what changes that.
  EXPECT_FALSE(c.aReconstruire());
  // Nothing opened: no frame, an error, and the last error left alone.
  EXPECT_EQ(c.acquire(0), nullptr);
  EXPECT_EQ(c.issue, DxgiCapture::Issue::erreur);
  EXPECT_EQ(c.derniereErreur, 0);
  EXPECT_TRUE(c.aReconstruire());
  EXPECT_FALSE(c.reprendreEcranEntier());
  // Giving back a frame when none is held must leave the count at 0, not take it below.
  c.rendreTrame();
  c.releaseFrame();
  EXPECT_EQ(c.frameHeld, 0);
}

TEST(NouvelleCapture, EchecInitRecords) {
  DxgiCapture c;
  // Unlike acquire with nothing opened, which leaves the last code alone, this stores the code
  // along with the error issue and returns false.
  EXPECT_FALSE(c.echecInit(video::hr::kUnsupported));
  EXPECT_EQ(c.issue, DxgiCapture::Issue::erreur);
  EXPECT_EQ(c.derniereErreur, video::hr::kUnsupported);
}

}  // namespace

#include "video/bureau_synthetique_linux.h"

#include <gtest/gtest.h>

namespace {

bool dans(const video::Rect& r, std::int32_t x, std::int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

struct Taille {
  std::int32_t l, h;
};
constexpr Taille kTailles[] = {{320, 240}, {200, 70}, {40, 30}, {64, 64}};

// Every pixel that changed from image n - 1 to image n lies in a dirty
// rectangle of image n, and every rectangle lies on the screen.
TEST(BureauSynthetique, LesRectanglesSalesCouvrentChaqueChangement) {
  for (const Taille& s : kTailles) {
    video::Texture avant, apres;
    video::dimensionner(avant, s.l, s.h);
    video::dimensionner(apres, s.l, s.h);
    bureau_synthetique::peindre(avant, 0);
    const auto premiere = bureau_synthetique::changements(0, s.l, s.h);
    ASSERT_EQ(premiere.size(), 1u);
    EXPECT_EQ(premiere[0], (video::Rect{0, 0, s.l, s.h}));
    for (std::uint64_t n = 1; n < 200; ++n) {
      const auto sales = bureau_synthetique::changements(n, s.l, s.h);
      bureau_synthetique::peindre(apres, n);
      for (const auto& r : sales) {
        ASSERT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= s.l && r.bottom <= s.h)
            << s.l << "x" << s.h << " image " << n;
      }
      int changes = 0;
      for (std::int32_t y = 0; y < s.h; ++y)
        for (std::int32_t x = 0; x < s.l; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(avant.pas) +
                                static_cast<std::size_t>(x) * 4;
          if (std::equal(avant.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                         avant.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                         apres.pixels.begin() + static_cast<std::ptrdiff_t>(i)))
            continue;
          ++changes;
          bool couvert = false;
          for (const auto& r : sales) couvert = couvert || dans(r, x, y);
          ASSERT_TRUE(couvert) << s.l << "x" << s.h << " image " << n << " (" << x << "," << y
                               << ")";
        }
      EXPECT_GT(changes, 0) << "image " << n;
      std::swap(avant, apres);
    }
  }
}

// The composing thread repaints only what moved: from any earlier image,
// including across a bounce and a jump of many images, the result is the
// image painted whole, byte for byte.
TEST(BureauSynthetique, AvancerDonneLImagePeinteEntiere) {
  struct Pas {
    std::uint64_t avant, apres;
  };
  constexpr Pas kPas[] = {{0, 1}, {7, 8}, {0, 35}, {30, 31}, {3, 250}, {249, 250}, {100, 100}};
  for (const Taille& s : kTailles)
    for (const Pas& p : kPas) {
      video::Texture avance, entiere;
      video::dimensionner(avance, s.l, s.h);
      video::dimensionner(entiere, s.l, s.h);
      bureau_synthetique::peindre(avance, p.avant);
      bureau_synthetique::avancer(avance, p.avant, p.apres);
      bureau_synthetique::peindre(entiere, p.apres);
      EXPECT_EQ(avance.pixels, entiere.pixels) << s.l << "x" << s.h << " " << p.avant << " -> " << p.apres;
    }
}

// The gradient, the square and the block keep the colours the references of
// the end-to-end tests are painted with.
TEST(BureauSynthetique, LesCouleursDeLImage) {
  video::Texture t;
  video::dimensionner(t, 256, 128);
  bureau_synthetique::peindre(t, 3);
  const auto px = [&](int x, int y) {
    const std::uint8_t* p = t.pixels.data() + static_cast<std::size_t>(y) * t.pas + 4 * x;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 127), (std::array<int, 4>{0, 255, 96, 255}));
  EXPECT_EQ(px(200, 100), (std::array<int, 4>{200, 100 * 255 / 127, 96, 255}));
  const video::Rect c = bureau_synthetique::carre(3, 256, 128);
  EXPECT_EQ(px(c.left, c.top), (std::array<int, 4>{240, 240, 240, 255}));
  EXPECT_EQ(px(255, 0), (std::array<int, 4>{(3 * 37) & 255, 33, 255 - 69, 255}));
}

TEST(BureauSynthetique, LePointeurResteALEcran) {
  for (std::uint64_t n = 0; n < 400; n += 7) {
    const auto p = bureau_synthetique::pointeur(n, 1280, 720);
    EXPECT_TRUE(p.x >= 0 && p.x < 1280 && p.y >= 0 && p.y < 720) << n;
  }
}

}  // namespace

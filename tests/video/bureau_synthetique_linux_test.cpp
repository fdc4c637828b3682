#include "video/bureau_synthetique_linux.h"

#include <gtest/gtest.h>

namespace {

bool dans(const video::Rect& r, std::int32_t x, std::int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Every pixel that changed from image n - 1 to image n lies in a dirty
// rectangle of frame n, and every rectangle lies on the screen.
TEST(BureauSynthetique, LesRectanglesSalesCouvrentChaqueChangement) {
  struct Taille {
    std::int32_t l, h;
  };
  for (const Taille& s : {Taille{320, 240}, Taille{200, 70}, Taille{40, 30}}) {
    video::Texture avant, apres;
    video::dimensionner(avant, s.l, s.h);
    video::dimensionner(apres, s.l, s.h);
    bureau_synthetique::peindre(avant, 0);
    const auto premiere = bureau_synthetique::trame(0, s.l, s.h);
    ASSERT_EQ(premiere.sales.size(), 1u);
    EXPECT_EQ(premiere.sales[0], (video::Rect{0, 0, s.l, s.h}));
    for (std::uint64_t n = 1; n < 200; ++n) {
      const auto t = bureau_synthetique::trame(n, s.l, s.h);
      t.peindre(apres);
      for (const auto& r : t.sales) {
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
          for (const auto& r : t.sales) couvert = couvert || dans(r, x, y);
          ASSERT_TRUE(couvert) << s.l << "x" << s.h << " image " << n << " (" << x << "," << y
                               << ")";
        }
      EXPECT_GT(changes, 0) << "image " << n;
      std::swap(avant, apres);
    }
  }
}

TEST(BureauSynthetique, LePointeurResteALEcran) {
  for (std::uint64_t n = 0; n < 400; n += 7) {
    const auto p = bureau_synthetique::pointeur(n, 1280, 720);
    EXPECT_TRUE(p.x >= 0 && p.x < 1280 && p.y >= 0 && p.y < 720) << n;
  }
}

}  // namespace

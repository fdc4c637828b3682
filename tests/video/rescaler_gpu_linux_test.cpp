/*
 * Checks the Linux scaler on pixels in memory, halving a 4x2 image to 2x1 and confirming when
 * frames pass through unscaled.
 */
#include "video/rescaler_gpu.h"

#include <gtest/gtest.h>

#include "video/texture_linux.h"

namespace {

TEST(GpuRescalerLinux, AreaAverageOfTheCpuTexture) {
  video::Appareil appareil;
  video::Texture t;
  video::dimensionner(t, 4, 2);
  // Left half 10/20/30, right half 50/60/70: each output pixel averages a 2x2 block.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // Rows are addressed through the texture's own stride, which need not equal width times
      // four.
      std::uint8_t* p = &t.pixels[static_cast<std::size_t>(y * t.pas + x * 4)];
      const int base = x < 2 ? 10 : 50;
      p[0] = static_cast<std::uint8_t>(base + y);
      p[1] = static_cast<std::uint8_t>(base + 10);
      p[2] = static_cast<std::uint8_t>(base + 20);
      // Input alpha is 0 while 255 is expected in the output, so alpha is forced opaque instead of
      // averaged.
      p[3] = 0;
    }
  GpuRescaler r;
  r.init(&appareil, 4, 2, 2, 1);
  ASSERT_TRUE(r.configure());
  video::Texture* s = r.convertir(&t);
  ASSERT_NE(s, &t);
  EXPECT_EQ(s->largeur, 2);
  EXPECT_EQ(s->hauteur, 1);
  // (10 + 10 + 11 + 11) / 4 = 10.5, rounded half up.
  EXPECT_EQ(s->pixels, (std::vector<std::uint8_t>{11, 20, 30, 255, 51, 60, 70, 255}));
  video::Texture autre;
  video::dimensionner(autre, 8, 8);
  EXPECT_EQ(r.convertir(&autre), &autre) << "a frame of another size passes unscaled";
  // Equal input and output sizes leave nothing to scale, so the scaler stays unconfigured.
  r.init(&appareil, 4, 2, 4, 2);
  EXPECT_FALSE(r.configure());
}

}  // namespace

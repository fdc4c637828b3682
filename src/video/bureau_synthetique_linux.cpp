/*
 * Paints a moving test picture into BGRA textures and lists the rectangles that change from one
 * image to the next. Positions and colours are computed from the image number and the picture's
 * size, so no state is kept between calls. The gradient goes down first, then the square, then the
 * block, and the scene class forwards to the same free functions.
 */
#include "video/bureau_synthetique_linux.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace bureau_synthetique {

namespace {

// A pixel is written as one 32-bit word: B G R A in memory order.
static_assert(std::endian::native == std::endian::little);

// The masks keep the low byte of each channel, so a value of 300 becomes 44 instead of spilling
// into its neighbour. Alpha is fixed at 255.
constexpr std::uint32_t mot(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return (b & 0xFF) | (g & 0xFF) << 8 | (r & 0xFF) << 16 | 0xFF000000u;
}

// A triangle wave between 0 and course. With a course of 100 the period is 200: image 10 gives 80,
// and image 15 reaches 120, which folds back to 80. The early return also avoids a modulo by zero.
std::int32_t allerRetour(std::uint64_t n, std::int32_t course) {
  if (course <= 0) return 0;
  const std::uint64_t periode = 2 * static_cast<std::uint64_t>(course);
  const auto p = static_cast<std::int32_t>(n * kPasCarre % periode);
  return p <= course ? p : static_cast<std::int32_t>(periode) - p;
}

// The part of r on the texture; empty (right <= left) when none.
video::Rect couper(const video::Texture& t, const video::Rect& r) {
  return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, t.largeur),
          std::min(r.bottom, t.hauteur)};
}

// There is no bounds check here; fond and remplir pass coordinates already clipped by couper.
std::uint8_t* pixel(video::Texture& t, std::int32_t x, std::int32_t y) {
  return t.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.pas) +
         static_cast<std::size_t>(x) * 4;
}

// The gradient under everything: blue follows x, green follows y (the
// encoder sees texture, not noise).
void fond(video::Texture& t, const video::Rect& r) {
  const video::Rect z = couper(t, r);
  if (z.right <= z.left || z.bottom <= z.top) return;
  const auto n = static_cast<std::size_t>(z.right - z.left);
  // The lower bound of 1 avoids a division by zero on a texture one pixel wide or high.
  const std::int32_t dl = std::max(t.largeur - 1, 1), dh = std::max(t.hauteur - 1, 1);
  std::vector<std::uint32_t> base(n), ligne(n);
  // Blue depends on the column in the texture, not in the rectangle, so a repainted part matches a
  // full painting. avancer relies on this.
  for (std::size_t i = 0; i < n; ++i)
    base[i] = mot(static_cast<std::uint32_t>((z.left + static_cast<std::int32_t>(i)) * 255 / dl), 0, 96);
  for (std::int32_t y = z.top; y < z.bottom; ++y) {
    // Base leaves the green byte at 0, so an OR is enough to add it to a row.
    const std::uint32_t vert = static_cast<std::uint32_t>(y * 255 / dh) << 8;
    for (std::size_t i = 0; i < n; ++i) ligne[i] = base[i] | vert;
    std::memcpy(pixel(t, z.left, y), ligne.data(), n * 4);
  }
}

void remplir(video::Texture& t, const video::Rect& r, std::uint32_t couleur) {
  const video::Rect z = couper(t, r);
  if (z.right <= z.left || z.bottom <= z.top) return;
  const std::vector<std::uint32_t> ligne(static_cast<std::size_t>(z.right - z.left), couleur);
  for (std::int32_t y = z.top; y < z.bottom; ++y)
    std::memcpy(pixel(t, z.left, y), ligne.data(), ligne.size() * 4);
}

// The square and the block over the gradient.
void dessus(video::Texture& t, std::uint64_t n) {
  remplir(t, carre(n, t.largeur, t.hauteur), mot(240, 240, 240));
  // Drawn last, the block hides the square where they meet. Image 7 gives blue 259, cut to 3,
  // green 77 and red 94. Blue moves by 37 modulo 256 each time, so successive images differ in
  // colour.
  remplir(t, horloge(t.largeur, t.hauteur),
          mot(static_cast<std::uint32_t>(n * 37), static_cast<std::uint32_t>(n * 11),
              static_cast<std::uint32_t>(255 - n * 23)));
}

video::Rect unir(const video::Rect& a, const video::Rect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

class SceneSynthetique final : public capture_script::Scene {
 public:
  void peindre(video::Texture& t, std::uint64_t n) const override { bureau_synthetique::peindre(t, n); }
  void avancer(video::Texture& t, std::uint64_t avant, std::uint64_t n) const override {
    bureau_synthetique::avancer(t, avant, n);
  }
  void changements(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur,
                   std::vector<video::Rect>& sales) const override {
    const std::vector<video::Rect> c = bureau_synthetique::changements(n, largeur, hauteur);
    // The rectangles are appended; those already in the list stay.
    sales.insert(sales.end(), c.begin(), c.end());
  }
};

}  // namespace

video::Rect carre(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur) {
  // The square shrinks to fit a small picture, so neither course below can be negative.
  const std::int32_t cote = std::min({kCoteCarre, largeur, hauteur});
  // Each axis bounces on its own course. On 1920 x 1080, y turns back at image 127 (1016 pixels)
  // and x at image 232 (1856 pixels).
  const std::int32_t x = allerRetour(n, largeur - cote);
  const std::int32_t y = allerRetour(n, hauteur - cote);
  return {x, y, x + cote, y + cote};
}

video::Rect horloge(std::int32_t largeur, std::int32_t hauteur) {
  const std::int32_t l = std::min(kLargeurHorloge, largeur);
  const std::int32_t h = std::min(kHauteurHorloge, hauteur);
  return {largeur - l, 0, largeur, h};
}

void peindre(video::Texture& t, std::uint64_t n) {
  fond(t, {0, 0, t.largeur, t.hauteur});
  dessus(t, n);
}

void avancer(video::Texture& t, std::uint64_t avant, std::uint64_t n) {
  if (avant == n) return;
  // Image `avant` differs from the gradient only under its square and the
  // block: the gradient back there, then image n's.
  fond(t, carre(avant, t.largeur, t.hauteur));
  fond(t, horloge(t.largeur, t.hauteur));
  dessus(t, n);
}

std::vector<video::Rect> changements(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur) {
  std::vector<video::Rect> sales;
  // Image 0 has no predecessor, so everything is reported; returning here also keeps n - 1 from
  // wrapping.
  if (n == 0) {
    sales.push_back({0, 0, largeur, hauteur});
    return sales;
  }
  const video::Rect avant = carre(n - 1, largeur, hauteur);
  const video::Rect apres = carre(n, largeur, hauteur);
  if (apres.left - avant.left > kCoteCarre || avant.left - apres.left > kCoteCarre) {
    sales.push_back(avant);
    sales.push_back(apres);
  } else {
    // Successive positions are at most 8 pixels apart on each axis, so the union of two full
    // squares is at most 72 x 72.
    sales.push_back(unir(avant, apres));
  }
  sales.push_back(horloge(largeur, hauteur));
  return sales;
}

std::shared_ptr<const capture_script::Scene> scene() { return std::make_shared<SceneSynthetique>(); }

void luma(const video::Texture& t, std::vector<std::uint8_t>& y) {
  // The plane is packed, while source rows are t.pas bytes apart.
  y.resize(static_cast<std::size_t>(t.largeur) * static_cast<std::size_t>(t.hauteur));
  const std::uint8_t* pixels = video::lirePixels(t);
  for (std::int32_t r = 0; r < t.hauteur; ++r)
    for (std::int32_t c = 0; c < t.largeur; ++c) {
      const std::uint8_t* p = pixels + static_cast<std::size_t>(r) * static_cast<std::size_t>(t.pas) +
                              static_cast<std::size_t>(c) * 4;
      // The weights add up to 220. Black gives 16, and white gives (220 * 255 + 128) >> 8 = 219,
      // plus 16, so 235.
      y[static_cast<std::size_t>(r) * static_cast<std::size_t>(t.largeur) + static_cast<std::size_t>(c)] =
          static_cast<std::uint8_t>(((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8) + 16);
    }
}

video::Point pointeur(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur) {
  // A full turn takes 360 images. On 1920 x 1080 the radius is 270 and image 0 puts the pointer at
  // (1230, 540).
  const double angle = static_cast<double>(n % 360) * 3.14159265358979 / 180.0;
  const double r = std::min(largeur, hauteur) / 4.0;
  return {static_cast<std::int32_t>(largeur / 2 + r * std::cos(angle)),
          static_cast<std::int32_t>(hauteur / 2 + r * std::sin(angle))};
}

}  // namespace bureau_synthetique

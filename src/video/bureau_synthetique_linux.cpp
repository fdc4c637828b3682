#include "video/bureau_synthetique_linux.h"

#include <algorithm>
#include <cmath>

namespace bureau_synthetique {

namespace {

std::int32_t allerRetour(std::uint64_t n, std::int32_t course) {
  if (course <= 0) return 0;
  const std::uint64_t periode = 2 * static_cast<std::uint64_t>(course);
  const auto p = static_cast<std::int32_t>(n * kPasCarre % periode);
  return p <= course ? p : static_cast<std::int32_t>(periode) - p;
}

void remplir(video::Texture& t, const video::Rect& r, std::uint8_t b, std::uint8_t g,
             std::uint8_t rouge) {
  const std::int32_t x0 = std::max(r.left, 0), x1 = std::min(r.right, t.largeur);
  const std::int32_t y0 = std::max(r.top, 0), y1 = std::min(r.bottom, t.hauteur);
  for (std::int32_t y = y0; y < y1; ++y) {
    std::uint8_t* ligne = t.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.pas);
    for (std::int32_t x = x0; x < x1; ++x) {
      ligne[4 * x] = b;
      ligne[4 * x + 1] = g;
      ligne[4 * x + 2] = rouge;
      ligne[4 * x + 3] = 255;
    }
  }
}

video::Rect unir(const video::Rect& a, const video::Rect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

}  // namespace

video::Rect carre(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur) {
  const std::int32_t cote = std::min({kCoteCarre, largeur, hauteur});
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
  for (std::int32_t y = 0; y < t.hauteur; ++y) {
    std::uint8_t* ligne = t.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.pas);
    for (std::int32_t x = 0; x < t.largeur; ++x) {
      // A smooth gradient: the encoder sees texture, not noise.
      ligne[4 * x] = static_cast<std::uint8_t>(x * 255 / std::max(t.largeur - 1, 1));
      ligne[4 * x + 1] = static_cast<std::uint8_t>(y * 255 / std::max(t.hauteur - 1, 1));
      ligne[4 * x + 2] = 96;
      ligne[4 * x + 3] = 255;
    }
  }
  remplir(t, carre(n, t.largeur, t.hauteur), 240, 240, 240);
  remplir(t, horloge(t.largeur, t.hauteur), static_cast<std::uint8_t>(n * 37),
          static_cast<std::uint8_t>(n * 11), static_cast<std::uint8_t>(255 - n * 23));
}

capture_script::Trame trame(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur) {
  capture_script::Trame t;
  t.accumulees = 1;
  if (n == 0) {
    t.sales.push_back({0, 0, largeur, hauteur});
  } else {
    const video::Rect avant = carre(n - 1, largeur, hauteur);
    const video::Rect apres = carre(n, largeur, hauteur);
    // Two rectangles when the square jumped far (a bounce), else their union.
    if (apres.left - avant.left > kCoteCarre || avant.left - apres.left > kCoteCarre) {
      t.sales.push_back(avant);
      t.sales.push_back(apres);
    } else {
      t.sales.push_back(unir(avant, apres));
    }
    t.sales.push_back(horloge(largeur, hauteur));
  }
  t.peindre = [n](video::Texture& tex) { peindre(tex, n); };
  return t;
}

video::Point pointeur(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur) {
  const double angle = static_cast<double>(n % 360) * 3.14159265358979 / 180.0;
  const double r = std::min(largeur, hauteur) / 4.0;
  return {static_cast<std::int32_t>(largeur / 2 + r * std::cos(angle)),
          static_cast<std::int32_t>(hauteur / 2 + r * std::sin(angle))};
}

}  // namespace bureau_synthetique

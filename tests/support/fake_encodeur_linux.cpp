#include "fake_encodeur.h"

#include <cstring>

#include "video/texture_linux.h"

namespace test {

bool FakeEncodeur::copierImage(video::Texture* image) {
  // Reading a frame already given back throws: that is the caller's fault.
  const std::uint8_t* px = video::lirePixels(image);
  largeur_ = image->largeur;
  hauteur_ = image->hauteur;
  const std::size_t ligne = static_cast<std::size_t>(largeur_) * 4;
  copie_.resize(ligne * static_cast<std::size_t>(hauteur_));
  for (std::int32_t y = 0; y < hauteur_; ++y)
    std::memcpy(copie_.data() + y * ligne, px + static_cast<std::size_t>(y) * image->pas, ligne);
  return true;
}

}  // namespace test

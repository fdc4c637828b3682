// What the Linux stand-ins put behind video::Texture and video::Appareil: a
// CPU BGRA image and a device record. Only Linux files include this.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "agent/poignees.h"

namespace video {

struct Texture {
  std::int32_t largeur = 0;
  std::int32_t hauteur = 0;
  std::int32_t pas = 0;               // bytes from one row to the next, >= 4 * largeur
  std::vector<std::uint8_t> pixels;   // hauteur * pas bytes, B G R A per pixel
  // Set when the frame was given back to the capture: the image belongs to
  // the capture again and must not be read. Readers go through lirePixels.
  bool empoisonnee = false;
  std::uint64_t numero = 0;           // which acquisition filled it (1, 2, ...)
  // The image of a composed desktop it shows (capture_script::composer);
  // kSansImage when its pixels are no image of the scene.
  std::uint64_t image = kSansImage;
  static constexpr std::uint64_t kSansImage = ~std::uint64_t{0};
};

// Sizes a texture for largeur x hauteur pixels with a tight pitch; contents 0.
inline void dimensionner(Texture& t, std::int32_t largeur, std::int32_t hauteur) {
  if (largeur < 0 || hauteur < 0) throw std::invalid_argument("texture: taille negative");
  t.largeur = largeur;
  t.hauteur = hauteur;
  t.pas = largeur * 4;
  t.pixels.assign(static_cast<std::size_t>(t.pas) * static_cast<std::size_t>(hauteur), 0);
  t.empoisonnee = false;
}

// The pixels of a frame still valid; using a frame after it was given back is
// a programming fault of the caller and throws.
inline const std::uint8_t* lirePixels(const Texture& t) {
  if (t.empoisonnee) throw std::logic_error("texture: trame deja rendue a la capture");
  return t.pixels.data();
}
inline const std::uint8_t* lirePixels(const Texture* t) {
  if (!t) throw std::logic_error("texture: nulle");
  return lirePixels(*t);
}

// The stand-in device: the adapter it was created on and the settings the
// capture applies to it.
struct Appareil {
  std::uint64_t luid = 0;
  bool multifilProtege = false;
  std::int32_t prioriteFil = 0;       // value given to the thread-priority call, 0 when none
};

}  // namespace video

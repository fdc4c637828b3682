// A synthetic desktop for the Linux development path: a still gradient with
// a square that travels across it and a small block that changes colour
// every image, composed on its own thread by the capture stand-in (scene())
// with the dirty rectangles a real duplication would report. Deterministic:
// image n can be painted again anywhere (a receiver comparing decoded
// pictures).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "video/capture_script_linux.h"
#include "video/texture_linux.h"

namespace bureau_synthetique {

inline constexpr std::int32_t kCoteCarre = 64;
inline constexpr std::int32_t kPasCarre = 8;  // pixels per image
inline constexpr std::int32_t kLargeurHorloge = 32, kHauteurHorloge = 16;

// Where the square stands in image n (it goes back and forth on a diagonal).
video::Rect carre(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur);
// The changing block, top-right corner.
video::Rect horloge(std::int32_t largeur, std::int32_t hauteur);
// Paints image n over the whole texture (sized by the caller).
void peindre(video::Texture& t, std::uint64_t n);
// Turns a texture that shows image `avant` into image n, repainting only
// what differs.
void avancer(video::Texture& t, std::uint64_t avant, std::uint64_t n);
// Where image n differs from image n - 1 (n >= 1): the square's move (two
// rectangles when it bounced far, else their union) and the block.
std::vector<video::Rect> changements(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur);
// The desktop as the capture stand-in composes it.
std::shared_ptr<const capture_script::Scene> scene();
// The luma plane of an image as the encoder sees it (BT.709, limited
// range), largeur x hauteur bytes.
void luma(const video::Texture& t, std::vector<std::uint8_t>& y);
// The pointer of frame n (it circles the screen's centre).
video::Point pointeur(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur);

}  // namespace bureau_synthetique

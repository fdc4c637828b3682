// A synthetic desktop for the Linux development path: a still gradient with
// a square that travels across it and a small block that changes colour
// every image, described frame by frame to the scripted capture with the
// dirty rectangles a real duplication would report. Deterministic: image n
// can be painted again anywhere (a receiver comparing decoded pictures).
#pragma once

#include <cstdint>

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
// Frame n for the scripted capture: image n, its dirty rectangles against
// image n - 1 (the whole screen for n = 0), one accumulated update.
capture_script::Trame trame(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur);
// The pointer of frame n (it circles the screen's centre).
video::Point pointeur(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur);

}  // namespace bureau_synthetique

// The masking screen's thread: while the session wishes it, a black window
// over the whole virtual screen, left out of screen capture and transparent
// to the pointer, shows the two masking texts. The session states its wish
// and reads the published state; the decisions are masquage_decisions.h.
// Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "local/masquage_decisions.h"

namespace masquage {

// Stores the wish; the first true starts the masking thread (once per
// process, never joined). Applied at the thread's next 500-ms tick.
void souhaiter(bool voulu);
// 0 not masked, 1 masked, 2 refused.
Etat etatCourant();
// Asks the thread to repaint the mask (after the texts changed); nothing
// before the thread has its window.
void redessiner();

// Where the two lines go on one monitor: the text block of size
// (largeur x hauteur), as measured, centred in the monitor's rectangle, the
// block kept inside the rectangle when it is larger. Coordinates in pixels.
struct Cadre {
  std::int32_t gauche, haut, droite, bas;
};
Cadre centrer(const Cadre& ecran, std::int32_t largeur, std::int32_t hauteur);

namespace detail {
// Linux stand-in only: the platform calls made so far, in order ("creer",
// "montrer"...), and the repaints asked.
std::vector<std::string> appelsDeLaPlateforme();
int redessins();
}  // namespace detail

}  // namespace masquage

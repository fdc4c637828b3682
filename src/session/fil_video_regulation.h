// The video loop's once-a-second regulation: the rate controller's turn,
// the copies per resent fragment that follow the link, and the application
// of the turn's decision to the encoder in place (reconfigured while it
// runs, or reopened).
#pragma once

#include <cstdint>

#include "session/fil_video_etat.h"

namespace fil_video {

// The name of a network-step rule, "?" for an unknown number.
const char* texteRegle(std::uint8_t regle);

// The controller's turn when a second has passed since the last one (else a
// record of the values in force, `reel` false), with its lines and the
// copies rule applied.
ResultatTour tourDeRegulation(Etat& b, std::int64_t nonConfirmeMs, std::int64_t maintenant);
void exemplaires(Etat& b, const ResultatTour& t);
// Applies the turn (and a pending announcement): `reconstruire` when the
// encoder must be reopened, the reason already recorded.
Sortie appliquer(Etat& b, const ResultatTour& t, bool annonce, const char* finRetenue);

}  // namespace fil_video

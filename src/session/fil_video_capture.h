// The video loop's capture slot: pacing, acquisition, the capture lost, the
// empty slot (drain, repeat, refinement), and the per-frame submission to
// the encoder.
#pragma once

#include <cstdint>

#include "session/fil_video_etat.h"

namespace fil_video {

// One capture slot: `reconstruire` when the capture was lost (the display
// list re-read and the reason recorded).
Sortie capturer(Etat& b);
// Submits one image: the captured texture, or (none) the prepared image
// again; `copie` for a refresh copy.
void etape(Etat& b, video::Texture* texture, bool copie);
// An image submitted: a refresh copy, or any other image, serves the
// refresh that is pending.
void servirRafraichissement(Etat& b, bool copie);
// Waits on the slot timer (or the session's naps).
void attendreUs(Etat& b, std::int64_t attente);

}  // namespace fil_video

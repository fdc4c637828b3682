// The video loop's statistics and reports: the per-iteration time
// accounting, the 5-s statistics line with the detail counters, the lines
// that accompany the PC tier's events and the end-of-session lines.
#pragma once

#include <cstdint>
#include <string>

#include "session/fil_video_etat.h"

namespace fil_video {

// The GPU engines as the statistics line (court: the struggle line) shows them.
std::string texteMoteurs(const mesures_video::Occupation& o, bool court);

// One iteration's accounting with the bitrate and frame rate that were in
// force since the previous one, then the 5-s report when it is due.
void compterIteration(Etat& b, std::int32_t kbps, std::int32_t ips);
void rapports(Etat& b);
// The lines of a regulation turn about the PC tier and the PC's struggle.
void lignesPalier(Etat& b, const ResultatTour& t);
// The end-of-session lines, once the sound thread is joined.
void rapportsDeFin(Etat& b);

}  // namespace fil_video

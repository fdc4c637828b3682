// The video thread's opening and rebuild pass: set-up, keys, the wait for
// the first opening, the display, the capture and the encoder of one
// configuration, and its end; plus the inner cycle's checks that lead to a
// reopening (a better chain again, the phone's announcements) or follow the
// configuration (the video's path, the current chain's hold).
#pragma once

#include <cstdint>

#include "session/fil_video_etat.h"

namespace fil_video {

// The sender, the sound thread, the sampler and the statistics. False when
// the sender cannot start: nothing else was started then.
bool mettreEnPlace(Etat& b);
// New session keys arm the sender; `enCours`: during a configuration, which
// then re-sends a key image.
void prendreCles(Etat& b, bool enCours);
// One outer pass up to an opened capture and encoder; false when the pass
// ended before (unarmed, waiting for the first opening, no display, an
// opening that failed: it napped already).
bool ouvrirConfiguration(Etat& b);
bool ouvrirCapture(Etat& b, const DisplayInfo& d, bool garder);
bool ouvrirEncodeurSur(Etat& b, const DisplayInfo& d);
// The cadence chooser handed to the encoder opening.
ouverture::Rythme cadence(Etat& b, agent::ChaineEncodage c, ouverture::Retenue r);
// Releases the configuration's encoder, keeping its counters and converter.
void finConfiguration(Etat& b);
// finConfiguration, then the nap after a capture lost right after opening.
void fermerConfiguration(Etat& b);

// Inner-cycle steps; the true results have already recorded the reopening.
bool retourAUneMeilleureChaine(Etat& b, std::int64_t maintenant);
void suivreChemin(Etat& b, std::int32_t changements);
// The phone announced formats or a definition that the encoder in place
// does not match (the reopening itself waits for the turn's decision).
bool annonceAReouvrir(Etat& b);
void suivreRetenueDeLaChaine(Etat& b, std::int64_t maintenant);

}  // namespace fil_video

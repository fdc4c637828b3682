// The video loop's key-image side: the image too big for the phone, the
// key-frame order not honoured, the phone's confirmation of the encoder in
// place, the round trip, the screen and key-frame requests, the lost images
// and the refresh requests. Each step reads the phone's reports from the
// session and hands the policy (images_cles) what it decides on.
#pragma once

#include <cstdint>

#include "session/fil_video_etat.h"

namespace fil_video {

// True when the encoder is to be reopened (the reason is recorded).
bool imageTropGrossePourLeTelephone(Etat& b);
bool ordreNonHonore(Etat& b);

struct Confirmation {
  bool confirme = false;
  // Since when the phone has not confirmed the encoder, 0 when confirmed.
  std::int64_t nonConfirmeMs = 0;
};
Confirmation confirmer(Etat& b, std::int64_t maintenant);
// The phone's round trip, given to the policy and the sender.
std::uint16_t suivreAllerRetour(Etat& b);
// True when the phone asked for another display: everything is rebuilt.
bool demandeDEcran(Etat& b, bool confirme, std::uint16_t rtt, std::int64_t maintenant);
void suivrePertes(Etat& b, std::uint16_t rtt, std::int64_t maintenant);
void rafraichir(Etat& b);
// The encoder can encode its prepared image again; otherwise asks the
// capture for the whole screen, at most once a second.
bool ecranEntier(Etat& b);

}  // namespace fil_video

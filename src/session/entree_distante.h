// What the session's command thread asks of the remote input (keyboard and
// pointer), in the order of its loop. The input subsystem implements it; the
// session reaches it through the pointer model that Entourage::creerPointeur
// builds (a ModelePointeur that is also an EntreeDistante), so the session
// never includes the input headers. Command thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "session/session.h"

namespace session {

class EntreeDistante : public ModelePointeur {
 public:
  // The command loop starts: the session's id prefixes the lines logged.
  virtual void demarrer(std::uint64_t session) = 0;
  // Once per turn, after the thread followed the input desktop: counting
  // flag, due key releases (everything when the phone no longer holds the
  // keyboard, then held mouse buttons too).
  virtual void tour(std::int64_t maintenantMs, bool mainDonnee) = 0;

  struct Effet {
    bool traite = false;          // an input kind with a valid payload
    bool refuse = false;          // a malformed pointer window (the session counts it)
    bool rapportImmediat = false; // send a pointer report at once
    bool ecranChoisi = false;     // kind 6 accepted: the video shows `ecran`
    std::int32_t ecran = 0;
  };
  // Every message that passed the session's filters (header included):
  // first the planner's flush for its kind, then the handler of the input
  // kinds 3, 4, 5, 6, 10, 17, 25. `pause`: the phone paused its image.
  virtual Effet message(std::span<const std::uint8_t> clair, std::int64_t maintenantMs,
                        bool pause) = 0;
  // The phone enters (true) or leaves (false) its pause.
  virtual void pause(bool oui) = 0;

  // The 15-byte body of the pointer report (kind 18); false when the cursor
  // position cannot be read (nothing to send). Cadence is the caller's.
  virtual bool rapportPointeur(std::int64_t maintenantMs, std::array<std::uint8_t, 15>& corps) = 0;
  // The cursor shape code (kind 28), 0..13.
  virtual std::uint8_t formeCurseur() = 0;
  // The letters at the W, A, S, D places under the foreground layout (kind 27).
  virtual std::array<std::uint8_t, 4> lettresDesPlaces() = 0;
  // The mouse buttons held (bit 0 left, 1 right, 2 middle).
  virtual std::uint8_t boutonsTenus() const = 0;

  // The command loop ends: everything is released, and the tally lines are
  // logged (each "session %016llx: ...").
  virtual void terminer(std::int64_t maintenantMs) = 0;
};

}  // namespace session

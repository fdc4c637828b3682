// What the session's command thread asks of the virtual gamepads, in the
// order of its loop. The input subsystem implements it; the session reaches
// it through what Entourage::creerManettes builds (a ManettesSession that is
// also a ManettesDistantes), so it never includes the input headers.
// Command thread only, except where ManettesSession says otherwise.
#pragma once

#include <cstdint>
#include <span>

#include "session/session.h"

namespace session {

class ManettesDistantes : public ManettesSession {
 public:
  // A gamepad plaintext (kind 19, header included) that passed the session's
  // length filter; anything else is ignored.
  virtual void message(std::span<const std::uint8_t> clair, std::int64_t maintenantMs) = 0;
  // Once per loop turn.
  virtual void surveiller(std::int64_t maintenantMs) = 0;
  // After surveiller, for pads 0..3: true once per new vibration value (one
  // kind-20 message to send).
  virtual bool vibration(int pad, std::uint8_t& large, std::uint8_t& petit) = 0;
  // The phone's pause begins.
  virtual void toutAuRepos() = 0;
};

}  // namespace session

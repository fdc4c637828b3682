// The session's gamepads: the planner over the session's own driver record
// in the process-wide driver service.
#pragma once

#include <memory>

#include "session/manettes_distantes.h"

namespace entree {

// The factory for Entourage::creerManettes.
std::unique_ptr<session::ManettesSession> creerManettes();

}  // namespace entree

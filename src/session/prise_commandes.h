// The session's command socket over the port layer's UDP socket: what the
// production entry point gives the sessions as their OuvreurCommandes.
#pragma once

#include <cstdint>
#include <memory>

#include "session/session.h"

namespace session {

// A UDP socket bound to 0.0.0.0:`port` (0: a port the system picks), no
// other socket allowed on that port while it is open; nothing, with the
// system's error in `erreur`, when the socket cannot be made or bound. The
// socket holds its own network start-up.
std::unique_ptr<PriseCommandes> ouvrirPriseCommandes(std::uint16_t port, unsigned long& erreur);

}  // namespace session

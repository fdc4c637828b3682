/*
 * Starting and stopping always succeed with nothing to do, since Linux sockets need no
 * process-wide start-up.
 */
#include "port/reseau.h"

namespace port {

DemarrageReseau::DemarrageReseau() : ok_(true) {}
DemarrageReseau::~DemarrageReseau() = default;

bool demarrerReseau() { return true; }

}  // namespace port

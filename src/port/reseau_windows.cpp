/*
 * Asks Winsock for version 2.2 and pairs each successful start-up with one clean-up, leaving a
 * failed one unpaired.
 */
#include <winsock2.h>

#include "port/reseau.h"

namespace port {

DemarrageReseau::DemarrageReseau() {
  WSADATA donnees;
  ok_ = ::WSAStartup(MAKEWORD(2, 2), &donnees) == 0;
}

DemarrageReseau::~DemarrageReseau() {
  if (ok_) ::WSACleanup();
}

bool demarrerReseau() {
  // Held by pointer so that no destructor runs at exit while threads may still use sockets.
  static DemarrageReseau* demarrage = new DemarrageReseau;
  return demarrage->ok();
}

}  // namespace port

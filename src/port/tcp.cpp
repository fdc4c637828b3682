/*
 * Hands the socket handle from one connection to another so that a single object closes it; the
 * moved-from one reads as closed.
 */
#include "port/tcp.h"

namespace port {

ConnexionTcp::~ConnexionTcp() { fermer(); }

ConnexionTcp::ConnexionTcp(ConnexionTcp&& autre) noexcept : s_(autre.s_), echec_(autre.echec_) {
  autre.s_ = kInvalide;
}

ConnexionTcp& ConnexionTcp::operator=(ConnexionTcp&& autre) noexcept {
  if (this != &autre) {
    fermer();
    s_ = autre.s_;
    echec_ = autre.echec_;
    autre.s_ = kInvalide;
  }
  return *this;
}

}  // namespace port

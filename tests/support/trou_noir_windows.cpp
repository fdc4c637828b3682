/*
 * Listens on a loopback port picked by the system, with a backlog of 0, then has remplir occupy
 * the accept queue. Nothing here accepts a connection, and port_ stays 0 if setup fails.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "trou_noir.h"

namespace test {

TrouNoir::TrouNoir() {
  const SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return;
  ecoute_ = static_cast<std::uintptr_t>(l);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 0) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  remplir();
}

void TrouNoir::fermer() {
  // The all-ones value marks a closed listener, so a second call, such as the destructor's, does
  // nothing.
  if (ecoute_ == ~static_cast<std::uintptr_t>(0)) return;
  ::closesocket(static_cast<SOCKET>(ecoute_));
  ecoute_ = ~static_cast<std::uintptr_t>(0);
}

}  // namespace test

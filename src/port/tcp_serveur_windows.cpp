/*
 * Implements the listening and loopback client sockets with Winsock. nouvelleSocket starts the
 * socket layer before making a socket, so ecouter and connecterBoucle need no earlier call. New
 * handles go straight into a SocketTcp, which closes them on an early return. A server takes a
 * connection from accepter, waits with attendreLisible, then reads with regarder or recevoir.
 * envoyerTout switches its socket to non-blocking and leaves it so, which also changes how later
 * reads behave.
 */
#include "port/tcp_serveur.h"

#include "port/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace port {

namespace {

SOCKET sk(const SocketTcp& s) { return static_cast<SOCKET>(s.brut()); }

long resultat(int r) {
  if (r > 0) return r;
  if (r == 0) return 0;
  return -1;
}

SocketTcp nouvelleSocket(int& erreur) {
  erreur = 0;
  if (!demarrerReseau()) {
    // The code is set by hand because no socket call has failed yet that could supply one.
    erreur = WSANOTINITIALISED;
    return SocketTcp();
  }
  // The flag keeps child processes from inheriting the handle, which would hold the port or
  // connection open after this process closes it.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    erreur = WSAGetLastError();
    return SocketTcp();
  }
  // A SOCKET is unsigned; INVALID_SOCKET, all ones, would become -1, the same value as kInvalide.
  return SocketTcp(static_cast<std::intptr_t>(s));
}

sockaddr_in adresseIPv4(std::uint32_t adresse, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(adresse);
  return a;
}

// Winsock takes lengths as int, so one call handles at most 1 GiB. envoyerTout loops over the
// rest: 3 GiB takes at least three sends.
int limite(std::size_t n) { return n > 0x40000000u ? 0x40000000 : static_cast<int>(n); }

}  // namespace

void SocketTcp::fermer() {
  if (s_ != kInvalide) {
    ::closesocket(static_cast<SOCKET>(s_));
    s_ = kInvalide;
  }
}

SocketTcp ecouter(std::uint32_t adresse, std::uint16_t port, int& erreur) {
  SocketTcp garde = nouvelleSocket(erreur);
  if (!garde.valide()) return garde;
  const SOCKET s = sk(garde);
  const BOOL un = TRUE;
  const sockaddr_in a = adresseIPv4(adresse, port);
  // Exclusive use must be set before the bind to have any effect on it. The || chain stops at the
  // first failure, so the error read below belongs to that step.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&un),
                   sizeof un) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    // Read before garde is destroyed, because closesocket may replace the last error.
    erreur = WSAGetLastError();
    return SocketTcp();
  }
  return garde;
}

std::uint16_t portLocal(const SocketTcp& s) {
  sockaddr_in a{};
  int n = sizeof a;
  if (::getsockname(sk(s), reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

SocketTcp accepter(const SocketTcp& ecoute, Pair& pair) {
  sockaddr_in a{};
  int n = sizeof a;
  const SOCKET c = ::accept(sk(ecoute), reinterpret_cast<sockaddr*>(&a), &n);
  // On failure pair keeps its former contents, so the caller checks valide() before using it.
  if (c == INVALID_SOCKET) return SocketTcp();
  pair.adresse = ntohl(a.sin_addr.s_addr);
  pair.port = ntohs(a.sin_port);
  return SocketTcp(static_cast<std::intptr_t>(c));
}

int attendreLisible(const SocketTcp& s, int delaiMs) {
  WSAPOLLFD p{};
  p.fd = sk(s);
  // Errors and hang-ups are reported without being asked for, so a positive result covers them as
  // well as data.
  p.events = POLLRDNORM;
  const int r = ::WSAPoll(&p, 1, delaiMs < 0 ? -1 : delaiMs);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

long regarder(const SocketTcp& s, std::uint8_t* tampon, std::size_t n) {
  // Winsock has no per-call non-blocking flag: on a blocking socket this waits until something
  // arrives, so attendreLisible comes first. On a non-blocking one, nothing waiting gives -1.
  return resultat(::recv(sk(s), reinterpret_cast<char*>(tampon), limite(n), MSG_PEEK));
}

long recevoir(const SocketTcp& s, std::uint8_t* tampon, std::size_t n) {
  return resultat(::recv(sk(s), reinterpret_cast<char*>(tampon), limite(n), 0));
}

Envoi envoyerTout(const SocketTcp& s, const std::uint8_t* donnees, std::size_t n, int delaiMs,
                  std::size_t& envoyes) {
  envoyes = 0;
  u_long nonBloquant = 1;
  if (::ioctlsocket(sk(s), FIONBIO, &nonBloquant) != 0) return Envoi::kErreur;
  // One deadline covers the whole buffer, so a peer that reads slowly cannot renew the delay with
  // each partial send.
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delaiMs);
  while (envoyes < n) {
    const int r = ::send(sk(s), reinterpret_cast<const char*>(donnees + envoyes),
                         limite(n - envoyes), 0);
    if (r > 0) {
      envoyes += static_cast<std::size_t>(r);
      continue;
    }
    // WSAEWOULDBLOCK only means that the send buffer is full; any other error ends the call, with
    // envoyes telling how much had been taken.
    if (r == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return Envoi::kErreur;
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
                           fin - std::chrono::steady_clock::now())
                           .count();
    // Checked only after a send that took nothing, so a delay of 0 still sends what fits at once.
    if (reste <= 0) return Envoi::kDelaiEcoule;
    WSAPOLLFD p{};
    p.fd = sk(s);
    p.events = POLLWRNORM;
    const int w = ::WSAPoll(&p, 1, static_cast<int>(reste));
    if (w == SOCKET_ERROR) return Envoi::kErreur;
    // Without this test, a broken connection would be noticed only by the next send.
    if (w > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Envoi::kErreur;
  }
  return Envoi::kComplet;
}

SocketTcp connecterBoucle(std::uint16_t port, int& erreur) {
  SocketTcp garde = nouvelleSocket(erreur);
  if (!garde.valide()) return garde;
  const SOCKET s = sk(garde);
  const sockaddr_in a = adresseIPv4(kBoucleLocale, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    erreur = WSAGetLastError();
    return SocketTcp();
  }
  return garde;
}

bool fermerEnvoi(const SocketTcp& s) { return ::shutdown(sk(s), SD_SEND) == 0; }

}  // namespace port

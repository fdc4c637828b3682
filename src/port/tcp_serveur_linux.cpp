/*
 * Implements the listening and loopback client sockets with POSIX calls. A server goes from
 * ecouter to accepter, then waits with attendreLisible before regarder or recevoir, which do not
 * block here. New descriptors are wrapped in a SocketTcp, so an early return closes them.
 * Addresses and ports are in host order at the interface and are converted around the system
 * calls. envoyerTout leaves its socket non-blocking.
 */
#include "port/tcp_serveur.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace port {

namespace {

int fd(const SocketTcp& s) { return static_cast<int>(s.brut()); }

// A new IPv4 TCP socket, or an invalid one with the error kept.
SocketTcp nouvelleSocket(int& erreur) {
  erreur = 0;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) erreur = errno;
  return s < 0 ? SocketTcp() : SocketTcp(s);
}

// Host order in, network order out: 0x7F000001 is stored as the bytes 127, 0, 0, 1.
sockaddr_in adresseIPv4(std::uint32_t adresse, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(adresse);
  return a;
}

long resultat(ssize_t r) {
  if (r > 0) return static_cast<long>(r);
  if (r == 0) return 0;
  return -1;
}

}  // namespace

void SocketTcp::fermer() {
  if (s_ != kInvalide) {
    ::close(static_cast<int>(s_));
    s_ = kInvalide;
  }
}

SocketTcp ecouter(std::uint32_t adresse, std::uint16_t port, int& erreur) {
  SocketTcp garde = nouvelleSocket(erreur);
  if (!garde.valide()) return garde;
  const int s = fd(garde);
  const sockaddr_in a = adresseIPv4(adresse, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    // errno is read before the return, since destroying garde closes the socket and may overwrite
    // it.
    erreur = errno;
    return SocketTcp();
  }
  return garde;
}

std::uint16_t portLocal(const SocketTcp& s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

SocketTcp accepter(const SocketTcp& ecoute, Pair& pair) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // Close-on-exec is asked for again because an accepted socket does not inherit it from the
  // listening one. On failure, an interrupting signal included, pair is left untouched.
  const int c = ::accept4(fd(ecoute), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
  if (c < 0) return SocketTcp();
  pair.adresse = ntohl(a.sin_addr.s_addr);
  pair.port = ntohs(a.sin_port);
  return SocketTcp(c);
}

int attendreLisible(const SocketTcp& s, int delaiMs) {
  pollfd p{fd(s), POLLIN, 0};
  int r;
  do {
    // After a signal the wait starts again with the whole delay, so it can last longer than
    // delaiMs.
    r = ::poll(&p, 1, delaiMs < 0 ? -1 : delaiMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

long regarder(const SocketTcp& s, std::uint8_t* tampon, std::size_t n) {
  // With nothing waiting, MSG_DONTWAIT makes recv fail and the result is -1, the same as for a
  // real error; hence the wait with attendreLisible first.
  return resultat(::recv(fd(s), tampon, n, MSG_PEEK | MSG_DONTWAIT));
}

long recevoir(const SocketTcp& s, std::uint8_t* tampon, std::size_t n) {
  return resultat(::recv(fd(s), tampon, n, MSG_DONTWAIT));
}

Envoi envoyerTout(const SocketTcp& s, const std::uint8_t* donnees, std::size_t n, int delaiMs,
                  std::size_t& envoyes) {
  envoyes = 0;
  const int f = fd(s);
  const int drapeaux = ::fcntl(f, F_GETFL);
  if (drapeaux < 0 || ::fcntl(f, F_SETFL, drapeaux | O_NONBLOCK) != 0) return Envoi::kErreur;
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delaiMs);
  while (envoyes < n) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error code instead of a SIGPIPE that
    // would end the process.
    const ssize_t r = ::send(f, donnees + envoyes, n - envoyes, MSG_NOSIGNAL);
    if (r > 0) {
      envoyes += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Only a full send buffer goes on to the wait below.
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Envoi::kErreur;
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
                           fin - std::chrono::steady_clock::now())
                           .count();
    // The time is looked at only when the system takes no more bytes, so a delay of 0 still sends
    // whatever fits in the buffer.
    if (reste <= 0) return Envoi::kDelaiEcoule;
    pollfd p{f, POLLOUT, 0};
    // When this wait runs out or is interrupted, the loop tries one more send before looking at
    // the deadline again.
    const int w = ::poll(&p, 1, static_cast<int>(reste));
    if (w < 0 && errno != EINTR) return Envoi::kErreur;
    if (w > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Envoi::kErreur;
  }
  return Envoi::kComplet;
}

SocketTcp connecterBoucle(std::uint16_t port, int& erreur) {
  SocketTcp garde = nouvelleSocket(erreur);
  if (!garde.valide()) return garde;
  const int s = fd(garde);
  const sockaddr_in a = adresseIPv4(kBoucleLocale, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    erreur = errno;
    return SocketTcp();
  }
  return garde;
}

bool fermerEnvoi(const SocketTcp& s) { return ::shutdown(fd(s), SHUT_WR) == 0; }

}  // namespace port

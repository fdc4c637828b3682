// POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "port/tcp.h"

namespace port {
namespace {

int fdDe(std::uintptr_t s) { return static_cast<int>(s); }

// Every later send and receive waits at most `delaiMs` (0: for ever).
bool poserDelais(int fd, std::uint32_t delaiMs) {
  // The delay is split because tv_usec must stay below one million: 2500 ms gives 2 s and 500000
  // us.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(delaiMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((delaiMs % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Waits for the non-blocking connect to finish, however often a signal
// interrupts the wait, without passing the deadline.
bool attendreConnexion(int fd, std::uint32_t delaiMs) {
  // The deadline is fixed once and the remainder recomputed on each pass, so repeated signals
  // cannot stretch the wait.
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delaiMs);
  for (;;) {
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
        fin - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left already counts as passed.
    if (reste.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // Clamped because poll takes an int: a larger delay could turn negative, which means waiting
    // for ever.
    const int r = ::poll(&p, 1, static_cast<int>(reste.count() > INT_MAX ? INT_MAX : reste.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from refusal.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

}  // namespace

bool ConnexionTcp::connecter(const std::string& hote, std::uint16_t port, std::uint32_t delaiMs) {
  fermer();
  echec_ = EchecTcp::aucun;
  addrinfo indices{};
  indices.ai_family = AF_INET;
  indices.ai_socktype = SOCK_STREAM;
  addrinfo* liste = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(hote.c_str(), service.c_str(), &indices, &liste) != 0 || !liste) {
    echec_ = EchecTcp::resolution;
    return false;
  }
  const int fd = ::socket(liste->ai_family, liste->ai_socktype | SOCK_CLOEXEC, liste->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(liste);
    echec_ = EchecTcp::socket;
    return false;
  }
  // Stored at once, so that fermer() releases the descriptor on the failure paths below.
  s_ = static_cast<std::uintptr_t>(fd);

  // The original flags are kept so that blocking mode can be put back after the connect.
  const int drapeaux = ::fcntl(fd, F_GETFL, 0);
  if (!poserDelais(fd, delaiMs) || drapeaux < 0 || ::fcntl(fd, F_SETFL, drapeaux | O_NONBLOCK) != 0) {
    ::freeaddrinfo(liste);
    fermer();
    echec_ = EchecTcp::socket;
    return false;
  }
  const int r = ::connect(fd, liste->ai_addr, liste->ai_addrlen);
  ::freeaddrinfo(liste);
  const bool connecte = r == 0 || (errno == EINPROGRESS && attendreConnexion(fd, delaiMs));
  // Blocking mode must return before success is reported: envoyer and recevoir count on
  // SO_SNDTIMEO and SO_RCVTIMEO to wait, and a non-blocking socket would fail at once instead.
  if (!connecte || ::fcntl(fd, F_SETFL, drapeaux) != 0) {
    fermer();
    echec_ = EchecTcp::connexion;
    return false;
  }
  return true;
}

bool ConnexionTcp::borner(std::uint32_t delaiMs) {
  if (!ouverte()) return false;
  // A zero time-out would mean no time-out at all.
  return poserDelais(fdDe(s_), delaiMs == 0 ? 1 : delaiMs);
}

std::int32_t ConnexionTcp::envoyer(const std::uint8_t* octets, std::size_t n) {
  if (!ouverte()) return -1;
  // The cap keeps the result within int32_t. Fewer than n bytes may be sent, so the caller goes on
  // from the returned count.
  if (n > INT_MAX) n = INT_MAX;
  for (;;) {
    const ssize_t r = ::send(fdDe(s_), octets, n, MSG_NOSIGNAL);
    // An interrupted call moved no bytes and is simply repeated, with a fresh time-out. A time-out
    // that passes comes back as -1.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<std::int32_t>(r);
  }
}

std::int32_t ConnexionTcp::recevoir(std::uint8_t* tampon, std::size_t capacite) {
  if (!ouverte()) return -1;
  if (capacite > INT_MAX) capacite = INT_MAX;
  for (;;) {
    // A capacity of 0 also yields 0, which the caller could not tell from the end of the stream.
    const ssize_t r = ::recv(fdDe(s_), tampon, capacite, 0);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<std::int32_t>(r);
  }
}

void ConnexionTcp::finEnvoi() {
  if (ouverte()) ::shutdown(fdDe(s_), SHUT_WR);
}

void ConnexionTcp::fermer() {
  if (!ouverte()) return;
  ::close(fdDe(s_));
  // Forgetting the handle makes a second call, such as the destructor's, do nothing; closing the
  // same number twice could close a descriptor opened since.
  s_ = kInvalide;
}

}  // namespace port

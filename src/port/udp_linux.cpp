/*
 * Implements the datagram functions with BSD sockets. A handle from udpOuvrir is a plain number
 * that the caller owns and must give to udpFermer once. Addresses change between host and network
 * order in versSockaddr on the way out, and in udpRecevoir and udpAdresseLocale on the way in. No
 * state is kept between calls.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "port/udp.h"

namespace port {

namespace {

sockaddr_in versSockaddr(AdresseUdp a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(a.adresse);
  s.sin_port = htons(a.port);
  return s;
}

}  // namespace

PriseUdp udpOuvrir(unsigned long* erreur) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) {
    if (erreur) *erreur = static_cast<unsigned long>(errno);
    return kPriseUdpInvalide;
  }
  return s;
}

void udpFermer(PriseUdp prise) {
  // The caller's copy of the handle is not reset, so it must be dropped: a second close could hit
  // a descriptor opened since.
  if (prise != kPriseUdpInvalide) ::close(static_cast<int>(prise));
}

bool udpLier(PriseUdp prise, AdresseUdp locale, unsigned long* erreur) {
  const sockaddr_in s = versSockaddr(locale);
  if (::bind(static_cast<int>(prise), reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0)
    return true;
  if (erreur) *erreur = static_cast<unsigned long>(errno);
  return false;
}

bool udpExclusif(PriseUdp prise, unsigned long* erreur) {
  // No option needs setting, so only the handle is checked, and the call succeeds before or after
  // the bind.
  if (prise != kPriseUdpInvalide) return true;
  if (erreur) *erreur = EBADF;
  return false;
}

std::optional<AdresseUdp> udpAdresseLocale(PriseUdp prise) {
  sockaddr_in s{};
  socklen_t l = sizeof s;
  if (::getsockname(static_cast<int>(prise), reinterpret_cast<sockaddr*>(&s), &l) != 0 ||
      s.sin_family != AF_INET)
    return std::nullopt;
  return AdresseUdp{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
}

bool udpTamponEmission(PriseUdp prise, int octets) {
  // Linux silently caps the size at a system limit, so true does not prove that the whole request
  // was granted.
  return ::setsockopt(static_cast<int>(prise), SOL_SOCKET, SO_SNDBUF, &octets, sizeof octets) == 0;
}

bool udpTamponReception(PriseUdp prise, int octets) {
  return ::setsockopt(static_cast<int>(prise), SOL_SOCKET, SO_RCVBUF, &octets, sizeof octets) == 0;
}

bool udpEnvoyer(PriseUdp prise, const void* donnees, std::size_t taille, AdresseUdp destination) {
  if (prise == kPriseUdpInvalide) return false;
  const sockaddr_in s = versSockaddr(destination);
  const ssize_t n = ::sendto(static_cast<int>(prise), donnees, taille, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&s), sizeof s);
  return n >= 0 && static_cast<std::size_t>(n) == taille;
}

long udpRecevoir(PriseUdp prise, void* tampon, std::size_t capacite, AdresseUdp& source,
                 int delaiMs, bool* tronque) {
  if (tronque) *tronque = false;
  if (prise == kPriseUdpInvalide) return -1;
  pollfd p{static_cast<int>(prise), POLLIN, 0};
  // A negative delay means no wait at all here, unlike attendreLisible, where it waits for ever.
  const int r = ::poll(&p, 1, delaiMs < 0 ? 0 : delaiMs);
  // A signal ends the wait early and reads as nothing received, so callers must accept a 0 before
  // the delay is over.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  sockaddr_in s{};
  socklen_t l = sizeof s;
  // With a capacity of 1500 and a datagram of 2000 bytes, n is 2000, the call returns 1500 and
  // tronque becomes true. The bytes that did not fit are lost.
  const ssize_t n = ::recvfrom(static_cast<int>(prise), tampon, capacite, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&s), &l);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  // Set only once a datagram was read. An empty datagram also returns 0, but does change source.
  source = AdresseUdp{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
  // MSG_TRUNC: n is the datagram's whole length.
  if (static_cast<std::size_t>(n) > capacite) {
    if (tronque) *tronque = true;
    return static_cast<long>(capacite);
  }
  return static_cast<long>(n);
}

}  // namespace port

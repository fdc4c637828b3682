/*
 * Wraps Winsock IPv4 datagram sockets behind an opaque handle, with addresses and ports kept in
 * host byte order on the caller's side. A socket is opened, given its options, bound, used to send
 * and to receive with a bounded wait, then closed by its caller. Nothing is remembered between
 * calls; results come back as return values, and some calls also hand out the Winsock error code
 * through an optional pointer. Winsock itself requires a successful WSAStartup in the process
 * first.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "port/udp.h"

namespace port {

namespace {

sockaddr_in versSockaddr(AdresseUdp a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  // Winsock wants both fields in network order: port 5000 (0x1388) is stored as the bytes 13 88.
  s.sin_addr.s_addr = htonl(a.adresse);
  s.sin_port = htons(a.port);
  return s;
}

SOCKET natif(PriseUdp p) { return static_cast<SOCKET>(p); }

}  // namespace

PriseUdp udpOuvrir(unsigned long* erreur) {
  // A handle inherited by a child process would keep the port taken after this process closes its
  // own copy.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (erreur) *erreur = static_cast<unsigned long>(WSAGetLastError());
    return kPriseUdpInvalide;
  }
  // Without this, an ICMP "port unreachable" from an earlier datagram makes
  // the next receive on the socket fail with WSAECONNRESET.
  BOOL non = FALSE;
  DWORD rendu = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &non, sizeof non, nullptr, 0, &rendu, nullptr, nullptr);
  return static_cast<PriseUdp>(s);
}

void udpFermer(PriseUdp prise) {
  if (prise != kPriseUdpInvalide) ::closesocket(natif(prise));
}

bool udpLier(PriseUdp prise, AdresseUdp locale, unsigned long* erreur) {
  const sockaddr_in s = versSockaddr(locale);
  if (::bind(natif(prise), reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0) return true;
  if (erreur) *erreur = static_cast<unsigned long>(WSAGetLastError());
  return false;
}

// Call it before udpLier: Winsock applies this option at bind time.
bool udpExclusif(PriseUdp prise, unsigned long* erreur) {
  BOOL oui = TRUE;
  if (::setsockopt(natif(prise), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&oui), sizeof oui) == 0)
    return true;
  if (erreur) *erreur = static_cast<unsigned long>(WSAGetLastError());
  return false;
}

std::optional<AdresseUdp> udpAdresseLocale(PriseUdp prise) {
  sockaddr_in s{};
  int l = sizeof s;
  if (::getsockname(natif(prise), reinterpret_cast<sockaddr*>(&s), &l) != 0 ||
      s.sin_family != AF_INET)
    return std::nullopt;
  return AdresseUdp{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
}

bool udpTamponEmission(PriseUdp prise, int octets) {
  return ::setsockopt(natif(prise), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&octets),
                      sizeof octets) == 0;
}

bool udpTamponReception(PriseUdp prise, int octets) {
  return ::setsockopt(natif(prise), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&octets),
                      sizeof octets) == 0;
}

bool udpEnvoyer(PriseUdp prise, const void* donnees, std::size_t taille, AdresseUdp destination) {
  // sendto takes an int length, so a larger size would turn negative in the cast.
  if (prise == kPriseUdpInvalide || taille > 0x7FFFFFFF) return false;
  const sockaddr_in s = versSockaddr(destination);
  const int n = ::sendto(natif(prise), static_cast<const char*>(donnees), static_cast<int>(taille),
                         0, reinterpret_cast<const sockaddr*>(&s), sizeof s);
  return n != SOCKET_ERROR && static_cast<std::size_t>(n) == taille;
}

long udpRecevoir(PriseUdp prise, void* tampon, std::size_t capacite, AdresseUdp& source,
                 int delaiMs, bool* tronque) {
  if (tronque) *tronque = false;
  if (prise == kPriseUdpInvalide) return -1;
  WSAPOLLFD p{natif(prise), POLLRDNORM, 0};
  // A negative timeout would make WSAPoll wait without limit, so it becomes an immediate check.
  const int r = ::WSAPoll(&p, 1, delaiMs < 0 ? 0 : delaiMs);
  if (r == SOCKET_ERROR) return -1;
  // Zero means nothing to process: a timeout here, or an empty datagram below.
  if (r == 0) return 0;
  sockaddr_in s{};
  int l = sizeof s;
  const int cap = capacite > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacite);
  const int n = ::recvfrom(natif(prise), static_cast<char*>(tampon), cap, 0,
                           reinterpret_cast<sockaddr*>(&s), &l);
  if (n == SOCKET_ERROR) {
    // A datagram longer than the buffer arrives cut, as on Linux.
    const int e = WSAGetLastError();
    // Winsock has already filled the buffer and the source address when it reports this error.
    if (e == WSAEMSGSIZE) {
      if (tronque) *tronque = true;
      source = AdresseUdp{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
      return cap;
    }
    // These errors say nothing about the socket's health, so they read as a quiet turn.
    return (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) ? 0 : -1;
  }
  source = AdresseUdp{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
  return n;
}

}  // namespace port

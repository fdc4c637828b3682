// Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>

#include "port/tcp.h"

namespace port {
namespace {

SOCKET sock(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// Waits for the non-blocking connect to finish without passing the deadline.
// A refused connection shows in the exception set.
bool attendreConnexion(SOCKET s, std::uint32_t delaiMs) {
  fd_set ecriture, erreur;
  FD_ZERO(&ecriture);
  FD_ZERO(&erreur);
  FD_SET(s, &ecriture);
  FD_SET(s, &erreur);
  timeval tv{};
  // Split so that tv_usec stays below one million: 1500 ms gives 1 s and 500000 us.
  tv.tv_sec = static_cast<long>(delaiMs / 1000);
  tv.tv_usec = static_cast<long>((delaiMs % 1000) * 1000);
  // Winsock ignores the first argument. A result of 0 means the deadline passed with the connect
  // still pending.
  const int r = ::select(0, nullptr, &ecriture, &erreur, &tv);
  if (r <= 0 || FD_ISSET(s, &erreur) || !FD_ISSET(s, &ecriture)) return false;
  // Being writable is not taken as proof: the connection counts as made only if no error is
  // pending on the socket.
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return false;
  return err == 0;
}

// Every later send and receive waits at most `delaiMs` (0: for ever);
// Winsock takes its time-outs as a DWORD of milliseconds.
bool poserDelais(SOCKET s, std::uint32_t delaiMs) {
  const DWORD delai = delaiMs;
  const char* v = reinterpret_cast<const char*>(&delai);
  return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, v, sizeof delai) == 0 &&
         ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, v, sizeof delai) == 0;
}

}  // namespace

bool ConnexionTcp::connecter(const std::string& hote, std::uint16_t port, std::uint32_t delaiMs) {
  // kInvalide is all ones, so ouverte() is right for a stored SOCKET only if INVALID_SOCKET has
  // the same value.
  static_assert(static_cast<std::uintptr_t>(INVALID_SOCKET) == ~static_cast<std::uintptr_t>(0));
  fermer();
  echec_ = EchecTcp::aucun;
  addrinfo indices{};
  indices.ai_family = AF_INET;
  indices.ai_socktype = SOCK_STREAM;
  addrinfo* liste = nullptr;
  const std::string service = std::to_string(port);
  // This is the first Winsock call, so a process that holds no DemarrageReseau fails here and sees
  // EchecTcp::resolution.
  if (::getaddrinfo(hote.c_str(), service.c_str(), &indices, &liste) != 0 || !liste) {
    echec_ = EchecTcp::resolution;
    return false;
  }
  // The overlapped flag is needed for SO_RCVTIMEO and SO_SNDTIMEO to work on a socket made by
  // WSASocketW. The other flag keeps child processes from inheriting the handle.
  const SOCKET s = ::WSASocketW(liste->ai_family, liste->ai_socktype, liste->ai_protocol, nullptr,
                                0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ::freeaddrinfo(liste);
    echec_ = EchecTcp::socket;
    return false;
  }
  // Stored at once, so that fermer() closes the socket on the failure paths below.
  s_ = static_cast<std::uintptr_t>(s);

  u_long nonBloquant = 1;
  // Non-blocking mode must be set before the connect, or connect itself would wait for the
  // system's own time-out.
  if (!poserDelais(s, delaiMs) || ::ioctlsocket(s, FIONBIO, &nonBloquant) != 0) {
    ::freeaddrinfo(liste);
    fermer();
    echec_ = EchecTcp::socket;
    return false;
  }
  const int r = ::connect(s, liste->ai_addr, static_cast<int>(liste->ai_addrlen));
  ::freeaddrinfo(liste);
  const bool connecte =
      r == 0 || (::WSAGetLastError() == WSAEWOULDBLOCK && attendreConnexion(s, delaiMs));
  // Blocking mode is put back because the send and receive time-outs apply to blocking calls;
  // otherwise recevoir would fail whenever no data was ready.
  u_long bloquant = 0;
  if (!connecte || ::ioctlsocket(s, FIONBIO, &bloquant) != 0) {
    fermer();
    echec_ = EchecTcp::connexion;
    return false;
  }
  return true;
}

bool ConnexionTcp::borner(std::uint32_t delaiMs) {
  if (!ouverte()) return false;
  // A zero time-out would mean no time-out at all.
  return poserDelais(sock(s_), delaiMs == 0 ? 1 : delaiMs);
}

std::int32_t ConnexionTcp::envoyer(const std::uint8_t* octets, std::size_t n) {
  if (!ouverte()) return -1;
  // Winsock takes an int length, and a larger size could turn negative in the cast. The caller
  // goes on from the returned count when fewer bytes are sent.
  if (n > INT_MAX) n = INT_MAX;
  return ::send(sock(s_), reinterpret_cast<const char*>(octets), static_cast<int>(n), 0);
}

std::int32_t ConnexionTcp::recevoir(std::uint8_t* tampon, std::size_t capacite) {
  if (!ouverte()) return -1;
  if (capacite > INT_MAX) capacite = INT_MAX;
  // SOCKET_ERROR is -1, so failures and time-outs already have the negative value callers expect.
  return ::recv(sock(s_), reinterpret_cast<char*>(tampon), static_cast<int>(capacite), 0);
}

void ConnexionTcp::finEnvoi() {
  if (ouverte()) ::shutdown(sock(s_), SD_SEND);
}

void ConnexionTcp::fermer() {
  if (!ouverte()) return;
  ::closesocket(sock(s_));
  // Forgetting the handle makes a later call, such as the destructor's, do nothing instead of
  // closing a handle that may have been given out again.
  s_ = kInvalide;
}

}  // namespace port

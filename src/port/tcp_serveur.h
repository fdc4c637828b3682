// A listening TCP server socket on IPv4 and its accepted connections, for the
// loopback servers of the agent. Thin per-target layer (POSIX sockets or
// Winsock); the protocols above it are portable. One thread uses a socket at
// a time. Errors are the system's codes (errno or WSAGetLastError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "port/reseau.h"

namespace port {

// Every function below starts the socket layer for the process
// (demarrerReseau, port/reseau.h) before its first socket.

// Owns one socket; closed by its destructor.
class SocketTcp {
 public:
  SocketTcp() = default;
  explicit SocketTcp(std::intptr_t s) : s_(s) {}
  ~SocketTcp() { fermer(); }
  SocketTcp(SocketTcp&& o) noexcept : s_(std::exchange(o.s_, kInvalide)) {}
  SocketTcp& operator=(SocketTcp&& o) noexcept {
    if (this != &o) {
      fermer();
      s_ = std::exchange(o.s_, kInvalide);
    }
    return *this;
  }
  SocketTcp(const SocketTcp&) = delete;
  SocketTcp& operator=(const SocketTcp&) = delete;

  bool valide() const { return s_ != kInvalide; }
  std::intptr_t brut() const { return s_; }
  void fermer();

  static constexpr std::intptr_t kInvalide = -1;

 private:
  std::intptr_t s_ = kInvalide;
};

// Creates, binds with exclusive use of the address (SO_EXCLUSIVEADDRUSE on
// Windows; on Linux an address without SO_REUSEADDR is already exclusive) and
// listens with the system's maximum backlog. `port` 0 takes an ephemeral
// port. On failure the socket is invalid and `erreur` holds the code of the
// step that failed.
SocketTcp ecouter(std::uint32_t adresse, std::uint16_t port, int& erreur);

// The local port of a bound socket (host order), 0 when unreadable.
std::uint16_t portLocal(const SocketTcp& s);

struct Pair {
  std::uint32_t adresse = 0;  // host order
  std::uint16_t port = 0;     // host order
};

// Blocks until a connection arrives (or fails); the caller's address as the
// system returned it.
SocketTcp accepter(const SocketTcp& ecoute, Pair& pair);

// 1 readable (data, end of stream or error pending), 0 nothing within
// `delaiMs` (negative: wait for ever), -1 the wait failed.
int attendreLisible(const SocketTcp& s, int delaiMs);

// Copies up to `n` waiting bytes without taking them from the socket: > 0
// bytes copied, 0 the peer closed its sending side, -1 an error.
long regarder(const SocketTcp& s, std::uint8_t* tampon, std::size_t n);
// Takes up to `n` bytes: same results.
long recevoir(const SocketTcp& s, std::uint8_t* tampon, std::size_t n);

enum class Envoi { kComplet, kDelaiEcoule, kErreur };

// Sends all `n` bytes, looping over partial sends, within `delaiMs` in all;
// the socket is switched to non-blocking for it. `envoyes` gets how many
// bytes the system took.
Envoi envoyerTout(const SocketTcp& s, const std::uint8_t* donnees, std::size_t n, int delaiMs,
                  std::size_t& envoyes);

// A blocking client connection to 127.0.0.1:`port` (the tasks watchdog's
// probe, tests and local tools); invalid on failure.
SocketTcp connecterBoucle(std::uint16_t port, int& erreur);
// Ends the sending side of a connection.
bool fermerEnvoi(const SocketTcp& s);

}  // namespace port

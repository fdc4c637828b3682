// A blocking TCP stream to one IPv4 address, for request-reply clients and
// servers on the PC (the relay link, the local API). Connecting is bounded
// by a deadline: a host that never answers must not hold the caller for the
// system's own connect time-out (about 20 s on Windows), which would break
// the short budgets of the departure notices.
//
// The process must hold a DemarrageReseau (Winsock 2.2 on Windows; nothing
// on Linux) for as long as it uses sockets. Winsock start-up is counted, so
// each user may hold its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/reseau.h"

namespace port {

enum class EchecTcp : std::uint8_t {
  aucun,
  resolution,  // the name does not resolve to an IPv4 address
  socket,      // no socket could be made or configured
  connexion,   // refused, unreachable, or the deadline passed
};

class ConnexionTcp {
 public:
  ConnexionTcp() = default;
  ~ConnexionTcp();
  ConnexionTcp(ConnexionTcp&& autre) noexcept;
  ConnexionTcp& operator=(ConnexionTcp&& autre) noexcept;
  ConnexionTcp(const ConnexionTcp&) = delete;
  ConnexionTcp& operator=(const ConnexionTcp&) = delete;

  // Resolves `hote` (a name or a dotted address) for IPv4 stream sockets,
  // takes only the first address, and connects within `delaiMs`; then every
  // send and receive is bounded by `delaiMs` too. False (and `echec` set)
  // when any step fails; the connection is then closed.
  bool connecter(const std::string& hote, std::uint16_t port, std::uint32_t delaiMs);

  // Bounds every send and receive from now on by `delaiMs` (at least 1 ms)
  // instead of the connect's; false when the system refused it.
  bool borner(std::uint32_t delaiMs);

  // Bytes sent, or negative on failure or time-out. Never raises SIGPIPE.
  std::int32_t envoyer(const std::uint8_t* octets, std::size_t n);
  // Bytes received, 0 at the end of the stream, negative on failure or when
  // the receive time-out passes.
  std::int32_t recevoir(std::uint8_t* tampon, std::size_t capacite);
  // Stops sending (the peer reads the end of the stream); receiving goes on.
  void finEnvoi();
  void fermer();

  bool ouverte() const { return s_ != kInvalide; }
  EchecTcp echec() const { return echec_; }

 private:
  static constexpr std::uintptr_t kInvalide = ~static_cast<std::uintptr_t>(0);
  std::uintptr_t s_ = kInvalide;  // the platform's socket handle
  EchecTcp echec_ = EchecTcp::aucun;
};

}  // namespace port

// A loopback TCP port where connecting never completes: a listener whose
// accept queue is full, so further SYNs are dropped. For tests of connect
// deadlines. Holds a DemarrageReseau of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "port/tcp.h"

namespace test {

class TrouNoir {
 public:
  TrouNoir();
  ~TrouNoir();
  TrouNoir(const TrouNoir&) = delete;
  TrouNoir& operator=(const TrouNoir&) = delete;
  std::uint16_t port() const { return port_; }
  // Stops listening: the port then refuses connections.
  void fermer();

 private:
  port::DemarrageReseau reseau_;
  std::uintptr_t ecoute_ = ~static_cast<std::uintptr_t>(0);
  std::uint16_t port_ = 0;
  std::vector<port::ConnexionTcp> remplissage_;
  void remplir();
};

}  // namespace test

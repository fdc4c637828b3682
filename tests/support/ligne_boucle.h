// One line to a loopback TCP server, and everything it answers until it
// closes or stays silent for `silenceMs`.
#pragma once

#include <cstdint>
#include <string>

#include "port/tcp_serveur.h"

namespace test {

inline std::string echangerLigne(std::uint16_t port, const std::string& ligne,
                                 int silenceMs = 5000) {
  int erreur = 0;
  const port::SocketTcp c = port::connecterBoucle(port, erreur);
  if (!c.valide()) return "connexion impossible " + std::to_string(erreur);
  std::size_t envoyes = 0;
  port::envoyerTout(c, reinterpret_cast<const std::uint8_t*>(ligne.data()), ligne.size(), 2000,
                    envoyes);
  std::string recu;
  std::uint8_t b[4096];
  while (port::attendreLisible(c, silenceMs) == 1) {
    const long n = port::recevoir(c, b, sizeof b);
    if (n <= 0) break;
    recu.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  return recu;
}

}  // namespace test

// Helpers of the tests that run the agent executable itself.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "fake_session_entourage.h"
#include "port/tcp_serveur.h"

namespace agent_processus {

inline std::uint16_t portLibre() {
  int erreur = 0;
  const port::SocketTcp s = port::ecouter(port::kBoucleLocale, 0, erreur);
  return s.valide() ? port::portLocal(s) : 0;
}

inline std::string echanger(std::uint16_t port, const std::string& ligne) {
  int erreur = 0;
  const port::SocketTcp c = port::connecterBoucle(port, erreur);
  if (!c.valide()) return "connexion impossible " + std::to_string(erreur);
  std::size_t envoyes = 0;
  port::envoyerTout(c, reinterpret_cast<const std::uint8_t*>(ligne.data()), ligne.size(), 2000,
                    envoyes);
  std::string recu;
  std::uint8_t b[4096];
  while (port::attendreLisible(c, 10000) == 1) {
    const long n = port::recevoir(c, b, sizeof b);
    if (n <= 0) break;
    recu.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  return recu;
}

// A bounded wait on another process (a wine start costs seconds).
inline bool attendreLigne(const test::JournalDepuis& journal, const std::string& texte) {
  for (int i = 0; i < 300; ++i) {
    if (journal.contient(texte)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace agent_processus

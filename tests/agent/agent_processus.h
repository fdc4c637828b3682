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

// A bounded wait on another process (a wine start costs seconds).
inline bool attendreLigne(const test::JournalDepuis& journal, const std::string& texte) {
  for (int i = 0; i < 300; ++i) {
    if (journal.contient(texte)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace agent_processus

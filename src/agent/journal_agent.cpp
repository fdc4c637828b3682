#include "agent/journal_agent.h"

#include <cstdio>
#include <mutex>

namespace journal_agent {

std::string composerLigne(const Horodatage& q, const char* fmt, std::va_list args) {
  char stamp[48];
  int s = std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", q.annee, q.mois,
                        q.jour, q.heure, q.minute, q.seconde);
  std::string ligne(stamp, s > 0 ? static_cast<std::size_t>(s) : 0);

  std::va_list mesure;
  va_copy(mesure, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, mesure);
  va_end(mesure);
  if (n > 0) {
    const std::size_t debut = ligne.size();
    ligne.resize(debut + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(ligne.data() + debut, static_cast<std::size_t>(n) + 1, fmt, args);
    ligne.resize(debut + static_cast<std::size_t>(n));
  }
  ligne += "\r\n";
  return ligne;
}

}  // namespace journal_agent

void agentLog(const char* fmt, ...) {
  static std::mutex mu;
  const journal_agent::Horodatage quand = journal_agent::detail::maintenantLocal();
  std::va_list args;
  va_start(args, fmt);
  const std::string ligne = journal_agent::composerLigne(quand, fmt, args);
  va_end(args);
  // The path (and the folder) is made before the lock is taken.
  (void)cheminJournalAgent();
  std::lock_guard<std::mutex> garde(mu);
  journal_agent::detail::ecrireSurLeSysteme(ligne);
}

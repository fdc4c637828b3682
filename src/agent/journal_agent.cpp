/*
 * Builds stamped log lines and passes them to the system's own writer. agentLog formats its line
 * before taking the lock, then writes under it, so one thread's line is not mixed with another's.
 * The first call also writes a notice ahead of its line when the chosen folder carries a refusal.
 * That choice is made once and shared through dossierChoisi.
 */
#include "agent/journal_agent.h"

#include <cstdio>
#include <mutex>

namespace journal_agent {

std::string composerLigne(const Horodatage& q, const char* fmt, std::va_list args) {
  char stamp[48];
  int s = std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", q.annee, q.mois,
                        q.jour, q.heure, q.minute, q.seconde);
  std::string ligne(stamp, s > 0 ? static_cast<std::size_t>(s) : 0);

  // Measuring uses up a va_list, so it works on a copy and args stays fresh for the real
  // formatting.
  std::va_list mesure;
  va_copy(mesure, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, mesure);
  va_end(mesure);
  if (n > 0) {
    const std::size_t debut = ligne.size();
    // One extra byte holds vsnprintf's terminator and is cut off afterwards: "abc" grows the line
    // by 4, then leaves 3.
    ligne.resize(debut + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(ligne.data() + debut, static_cast<std::size_t>(n) + 1, fmt, args);
    ligne.resize(debut + static_cast<std::size_t>(n));
  }
  ligne += "\r\n";
  return ligne;
}

std::string echapperPourJournal(std::string_view texte) {
  static const char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(texte.size());
  for (const char c : texte) {
    const auto o = static_cast<unsigned char>(c);
    if (o == '\\') {
      r += "\\\\";
    } else if (o < 0x20 || o == 0x7F) {
      r += "\\x";
      // High half first: 0x1B gives "1" then "b", so "\x1b".
      r += kHex[o >> 4];
      r += kHex[o & 15];
    } else {
      r += c;
    }
  }
  return r;
}

namespace detail {
const agent::DossierJournal& dossierChoisi() {
  static const agent::DossierJournal d = agent::dossierDuJournal();
  return d;
}
}  // namespace detail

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
  static bool refusDit = false;
  if (!refusDit) {
    // Said once, first, in the log that took the place of the refused one.
    refusDit = true;
    const std::string& refus = journal_agent::detail::dossierChoisi().refus;
    if (!refus.empty() && !cheminJournalAgent().empty()) {
      const std::string texte = journal_agent::echapperPourJournal(refus);
      // Reuses the stamp at the head of the pending line, so both lines show the same time.
      const std::string avis =
          std::string(ligne, 0, journal_agent::kLongueurHorodatage) + "journal: dossier " + texte +
          " — journal ecrit ici\r\n";
      journal_agent::detail::ecrireSurLeSysteme(avis);
    }
  }
  journal_agent::detail::ecrireSurLeSysteme(ligne);
}

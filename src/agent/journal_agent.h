// The agent's one log: agent.log under %ProgramData%\Orvane, shared by every
// process of the agent on the PC, one stamped line per call, moved aside to
// agent.log.1 when it would pass 5 MiB.
//
// Formats follow C99 printf and are checked by the compiler. `long` is 32 bits
// on Windows and 64 on Linux, so portable code passes a 32-bit Windows-style
// value (a DWORD, a session id, an error code) to %lu or %08lx as
// `static_cast<unsigned long>(v)`: that is exact on both targets. 64-bit values
// go to %llu / %016llx as `unsigned long long`, sizes to %zu.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/dossier_donnees.h"

#if defined(__clang__)
#define ORVANE_FORMAT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#elif defined(__GNUC__)
#define ORVANE_FORMAT_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define ORVANE_FORMAT_PRINTF(fmt, args)
#endif

// Appends one line; never fails visibly (a line that cannot be written is
// dropped). Safe from any thread at any moment, including before main.
void agentLog(const char* fmt, ...) ORVANE_FORMAT_PRINTF(1, 2);

// The log path and its predecessor (".1" appended), computed once per process
// (agent::dossierDuJournal says which folder); the first call creates the
// folder. Empty when no folder may take the log.
const std::filesystem::path& cheminJournalAgent();
const std::filesystem::path& cheminJournalAgentPrecedent();

namespace journal_agent {

inline constexpr std::uint64_t kTailleMax = 0x500000;  // 5,242,880 bytes
inline constexpr int kEssaisOuverture = 20;
inline constexpr std::size_t kLongueurHorodatage = 20;  // "YYYY-MM-DD hh:mm:ss "

struct Horodatage {
  unsigned annee, mois, jour, heure, minute, seconde;
};

// The stamp, message and CR LF of one line. A negative or zero message length
// (empty message or a formatting error) leaves only the stamp and CR LF.
std::string composerLigne(const Horodatage& quand, const char* fmt, std::va_list args)
    ORVANE_FORMAT_PRINTF(2, 0);

// Text that came from outside (the relay, a phone, a file) made fit for one
// log line: bytes 0x00-0x1F and 0x7F become "\xHH" (lower-case hex) and a
// backslash becomes "\\", so no outside text can end a line or forge the
// next one, and the escape stays unambiguous. Every other byte is kept.
// Pass every outside text through it before it reaches agentLog.
std::string echapperPourJournal(std::string_view texte);

// Opens the log for appending: up to 20 tries, 1 ms apart, while the system
// reports a sharing violation; any other failure gives up at once.
//
// Acces provides:
//   Fichier ouvrirEnAjout();          // falsy when the open failed
//   bool echecParPartage() const;     // the last open failed on sharing
//   void patienter();                 // the 1 ms pause
template <class Acces>
auto ouvrirAjout(Acces& acces) -> decltype(acces.ouvrirEnAjout()) {
  for (int essai = 1;; ++essai) {
    auto fichier = acces.ouvrirEnAjout();
    if (fichier) return fichier;
    if (!acces.echecParPartage() || essai == kEssaisOuverture) return fichier;
    acces.patienter();
  }
}

// Writes one finished line with the rotation rule. The caller holds the
// process's log mutex.
//
// Acces additionally provides, for the file returned by ouvrirEnAjout:
//   bool taille(Fichier&, std::uint64_t&);  void ecrire(Fichier&, const char*, size_t);
//   void fermer(Fichier&);
// and for the rotation, a handle that excludes other processes' appends:
//   Poignee ouvrirPourRotation();           // falsy when refused
//   bool taille(Poignee&, std::uint64_t&);  void renommerEnPrecedent(Poignee&);
//   void fermer(Poignee&);
template <class Acces>
void ecrireLigne(Acces& acces, const std::string& ligne) {
  auto fichier = ouvrirAjout(acces);
  if (!fichier) return;
  std::uint64_t taille = 0;
  const std::uint64_t n = ligne.size();
  if (acces.taille(fichier, taille) && taille > 0 && taille + n > kTailleMax) {
    acces.fermer(fichier);
    auto poignee = acces.ouvrirPourRotation();
    if (poignee) {
      std::uint64_t encore = 0;
      // Another process may have rotated between our two looks: only a file
      // still over the limit under our exclusive handle is moved aside.
      if (acces.taille(poignee, encore) && encore > 0 && encore + n > kTailleMax)
        acces.renommerEnPrecedent(poignee);
      acces.fermer(poignee);
    }
    fichier = ouvrirAjout(acces);
    if (!fichier) return;
  }
  acces.ecrire(fichier, ligne.data(), ligne.size());
  acces.fermer(fichier);
}

namespace detail {
// Per target: the local wall-clock time, and ecrireLigne over the system's
// own file calls. The caller holds the log mutex.
Horodatage maintenantLocal();
void ecrireSurLeSysteme(const std::string& ligne);
// agent::dossierDuJournal(), decided at the first call.
const agent::DossierJournal& dossierChoisi();
}  // namespace detail

}  // namespace journal_agent

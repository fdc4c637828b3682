// Why did the previous agent stop? Read back from the tail of the shared log
// (agent.log.1 then agent.log) at start-up, before this process logs
// anything. The service's lines and the agent's own stand side by side in
// that log; their texts are in agent/textes_service.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace journal_demarrage {

inline constexpr std::uint64_t kFenetre = 65536;  // bytes of history examined

enum class Verdict : std::int32_t {
  premierDemarrage = 0,
  arretAnnonce = 1,
  sessionWindowsFermee = 2,
  arretEnDemarrageRapide = 3,
  windowsRedemarre = 4,
  agentSeul = 5,
  inconnu = 6,
};

// Why the service stops its worker; the text goes into the service's line.
enum class Cause : std::int32_t {
  sessionChangee = 0,
  serviceArrete = 1,
  systemeArrete = 2,
};

struct Bilan {
  Verdict verdict;
  std::int64_t age;  // seconds since the previous agent's last line, -1 unknown
};

// The start-up line's text of a verdict; any value outside 0..5 is "inconnu".
const char* texteVerdict(Verdict v);
// "session changee", "service arrete", "systeme arrete"; null outside 0..2.
const char* texteCause(Cause c);

// The bytes of the file from `offset` to its end; empty when it cannot be
// opened or the offset is not below its size. Other processes may keep
// appending meanwhile.
std::string lireDepuis(const std::filesystem::path& chemin, std::uint64_t offset);

struct Historique {
  std::string texte;
  bool depuisLeDebut = true;  // the window holds the whole history
};

// The last 64 KiB of `precedent` followed by `courant`.
Historique lireHistorique(const std::filesystem::path& courant,
                          const std::filesystem::path& precedent);

// Pure: the verdict on `texte` (the window), given whether it starts at the
// beginning of the history, local now and the seconds since Windows started.
Bilan constat(const char* texte, std::size_t longueur, bool depuisLeDebut,
              std::int64_t maintenant, std::int64_t depuisDemarrage);

// The local wall-clock time counted as if it were UTC, in seconds since 1970.
std::int64_t maintenantLocal();
// Seconds since Windows started, rounded down.
std::int64_t secondesDepuisDemarrage();

// The whole start-up reading over the agent log's two paths.
Bilan constatDuDemarrage();

namespace detail {

// A view of one message; it does not own the text.
struct Ligne {
  const char* debut;
  std::size_t longueur;
};

bool sessionFermee(Ligne l);
bool arretPour(Ligne l, Cause c);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar,
// negative before. `mois` 1..12, `jour` 1..31 (not checked against the month).
std::int64_t joursDepuisCivil(std::int64_t annee, unsigned mois, unsigned jour);

// The seconds of a line's 20-byte stamp, when the line carries a valid one.
bool horodatage(Ligne ligne, std::int64_t& secondes);

// Size of a file without opening it; 0 when it cannot be read.
std::uint64_t tailleSansOuvrir(const std::filesystem::path& chemin);

}  // namespace detail
}  // namespace journal_demarrage

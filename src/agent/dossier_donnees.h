// The agent's data folder (%ProgramData%\Orvane) holds the log and the files
// that steer the LocalSystem worker: relay.conf, relay-empreinte.conf,
// encodage.conf, sorties-coupees.txt. Under %ProgramData% any user may
// create a folder, and its creator owns it; so a process running as
// LocalSystem creates the folder with an explicit descriptor (SYSTEM and
// Administrators full control, Users read and execute, nothing inherited)
// and trusts the files in it only when the folder is owned by SYSTEM or
// Administrators, grants no one else a right to change what it holds, and
// is not a link elsewhere. An agent running under a user's own account keeps
// the folder's default security and trusts it.
//
// The log follows the same rule (see dossierDuJournal): a LocalSystem
// process writes it only into a folder that passes the check, else into its
// own account's folder; an ordinary agent that may not write in the data
// folder (the service made it, Users read only) logs in its account's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// The descriptor of the data folder when LocalSystem creates it.
inline constexpr char kSddlDossierDonnees[] =
    "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Creates the folder (one level), with kSddlDossierDonnees when this process
// runs as LocalSystem (or its account cannot be read); then, without a
// descriptor, it creates nothing. Never logs: the log itself calls it while computing its path.
void creerDossierDonnees(const std::filesystem::path& dossier);

// Creates the folder with kSddlDossierDonnees whatever the account; false
// when the descriptor cannot be built or the folder not created (it may
// already exist).
bool creerDossierProtege(const std::filesystem::path& dossier);

// %ProgramData%\Orvane, else the temporary folder's Orvane (Linux:
// $ProgramData/Orvane, else $TMPDIR or /tmp). The one place that names it;
// empty when neither can be read.
std::filesystem::path dossierDonnees();

// This account's own local data folder with "Orvane" appended
// (FOLDERID_LocalAppData; Linux: LOCALAPPDATA, XDG_DATA_HOME or
// ~/.local/share); empty when the system names none. For LocalSystem it is
// inside the system profile, which only SYSTEM and Administrators may enter.
std::filesystem::path dossierDuCompte();

struct EtatDossier {
  bool existe = false;
  bool dossier = false;  // a directory, not a file
  bool lien = false;     // a reparse point (junction, symbolic link)
  std::optional<std::string> proprietaire;
  // Accounts granted a right to add, change, remove or re-permission what
  // the folder holds (or the folder itself), "*" for everyone (no access
  // list at all). Entries that only pass on to new children are left out.
  std::vector<std::string> ecrivains;
};
EtatDossier examinerDossier(const std::filesystem::path& dossier);

enum class Jugement {
  accepte,
  absent,       // nothing there (nothing to trust either)
  pasUnDossier,
  lien,
  etranger,     // owned by neither SYSTEM nor Administrators, or unreadable
  ouvert,       // someone besides SYSTEM and Administrators may write in it
};

// Pure: whether a process of account `compte` may trust a data folder in
// state `etat`. Only LocalSystem, or an account that cannot be read, is
// strict.
Jugement jugerDossier(const std::optional<std::string>& compte, const EtatDossier& etat);
// The log text of a refusal ("proprietaire ..., ni SYSTEM ni Administrateurs").
std::string raisonDuRefus(Jugement jugement, const EtatDossier& etat);

// Whether this process is held to the strict rule: LocalSystem, or an
// account that cannot be read.
bool processusStrict();

// Where this process's log lives, decided once per process by
// cheminJournalAgent(). `dossier` is empty when no folder may take it (the
// lines are then dropped). `strict`: the log files must be opened without
// following a link and refused when they are one (or have another name).
// `refus`: why the data folder was not taken, said once in the log.
struct DossierJournal {
  std::filesystem::path dossier;
  bool strict = false;
  std::string refus;
};
DossierJournal dossierDuJournal();

namespace detail {
// Per target: whether this process may append to `fichier` (creating it).
bool ajoutPossible(const std::filesystem::path& fichier);
}  // namespace detail

// The check made before reading relay.conf or a file beside it. Logs a
// refusal once per distinct situation (the readers run every turn of the
// directory loop).
bool dossierDonneesDeConfiance(const std::filesystem::path& dossier);
// ... for the folder of relay.conf.
bool dossierDonneesDeConfiance();

}  // namespace agent

// The agent's data folder (%ProgramData%\Orvane) holds the log and the files
// that steer the LocalSystem worker: relay.conf, relay-empreinte.conf,
// encodage.conf, sorties-coupees.txt. Under %ProgramData% any user may
// create a folder, and its creator owns it; so a process running as
// LocalSystem creates the folder with an explicit descriptor (SYSTEM and
// Administrators full control, Users read and execute, nothing inherited)
// and trusts the files in it only when the folder is owned by SYSTEM or
// Administrators, grants no one else a right to change what it holds, and
// is not a link elsewhere. An administrator's process creates it with the
// same protection; an agent running under a user's own account keeps the
// folder's default security and trusts it.
//
// The installer (securiserDossierDonnees) makes sure the service will find
// the folder trusted: a folder that fails the check (a user's agent ran
// first, a user planted it, an older install left it open) is moved aside
// whole and replaced by a protected one, into which only the files that no
// one but SYSTEM and Administrators could have written are copied back.
//
// The log follows the same rule (see dossierDuJournal): a LocalSystem
// process writes it only into a folder that passes the check, else into its
// own account's folder; an ordinary agent that may not write in the data
// folder (the service made it, Users read only) logs in its account's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// The descriptor of the data folder when LocalSystem creates it.
inline constexpr char kSddlDossierDonnees[] =
    "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// The same protection when an administrator creates it: only LocalSystem
// may name SYSTEM as the owner.
inline constexpr char kSddlDossierDonneesAdministrateurs[] =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Creates the folder (one level): protected when this process runs as
// LocalSystem or an administrator (or its account cannot be read), with the
// default security of its parent otherwise. Never logs: the log itself calls
// it while computing its path.
void creerDossierDonnees(const std::filesystem::path& dossier);

// Creates the folder protected whatever the account (kSddlDossierDonnees,
// or kSddlDossierDonneesAdministrateurs when the system refuses SYSTEM as
// the owner); false when the descriptor cannot be built or the folder not
// created (it may already exist).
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
  bool ordinaire = false;  // a plain file (neither a folder, a link nor a device)
  std::uint32_t noms = 1;  // the file's hard links, its own name included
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
  pasUnFichier,   // (a file's judgement) a folder, a device...
  plusieursNoms,  // (a file's judgement) other names reach the same file
};

// Pure: whether a process of account `compte` may trust a data folder in
// state `etat`. Only LocalSystem, or an account that cannot be read, is
// strict.
Jugement jugerDossier(const std::optional<std::string>& compte, const EtatDossier& etat);
// Pure: whether a file in state `etat` may be trusted by LocalSystem: a
// plain file of one name, owned by SYSTEM or Administrators, that no one
// else may change.
Jugement jugerFichier(const EtatDossier& etat);
// The log text of a refusal ("proprietaire ..., ni SYSTEM ni Administrateurs").
// `aussi`: an account trusted besides SYSTEM and Administrators, left out
// of the writers named.
std::string raisonDuRefus(Jugement jugement, const EtatDossier& etat,
                          const std::optional<std::string>& aussi = std::nullopt);

// Whether this process is held to the strict rule: LocalSystem, or an
// account that cannot be read.
bool processusStrict();
// Per target: whether this process holds the Administrators group (root in
// the Linux stand-in).
bool processusAdministrateur();

// Why LocalSystem must not run `executable`: empty when the file and its
// folder are owned by SYSTEM, Administrators or the Windows installer, and
// no one else may change them (whoever may would get SYSTEM's rights at the
// next start); otherwise "<path> : <reason>" naming the owner or the
// writers. The installer and the service judge alike, so nothing is
// installed that the service would then refuse to run; only on a system
// that records no owner but the creator's (wine) does an administrator's
// own account pass as its group.
std::string refusDeLExecutable(const std::filesystem::path& executable);

// What the installer does with the data folder, from the folder's state
// and the state of each entry directly inside it. Pure.
struct PlanDonnees {
  enum class Action {
    garder,    // trusted folder, every entry trusted: nothing to change
    creer,     // nothing there: create it protected
    ecarter,   // trusted folder: move the entries listed aside
    reproteger,  // the installer's own folder, no one else may write in it:
                 // owner and access list made the protected ones in place,
                 // the entries listed in `ecartes` moved aside
    remplacer, // untrusted: move the folder aside, create it protected,
               // copy back the entries listed in `repris`
  } action = Action::garder;
  std::vector<std::string> repris;   // remplacer: copied back
  std::vector<std::string> ecartes;  // left aside (moved or not copied)
};
struct EntreeDonnees {
  std::string nom;  // UTF-8, one path component
  EtatDossier etat;
};
// `installateur`: the installing administrator's own account, as trusted
// as its group for what it made itself (an account whose files the system
// does not give to the group: the built-in Administrator, wine's one user).
PlanDonnees planifierDonnees(const EtatDossier& dossier, const std::vector<EntreeDonnees>& entrees,
                             const std::optional<std::string>& installateur = std::nullopt);

// Runs the plan on `dossier` (an administrator's process: the installer).
// True when the folder is now trusted by LocalSystem; every change and
// every failure is logged ("donnees: ...").
bool securiserDossierDonnees(const std::filesystem::path& dossier);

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
// Per target: creates one folder level with the parent's default security.
void creerDossierParDefaut(const std::filesystem::path& dossier);
// Per target: the names directly inside a folder (not following a link in
// its place), or nothing when it cannot be listed.
std::optional<std::vector<std::string>> nomsDans(const std::filesystem::path& dossier);
// Per target: opens `fichier` without following a link, describes it
// through that one open (owner, writers, names) and reads it whole when it
// is a plain file of at most `maximum` bytes; false when it cannot be
// opened. `lu` false: too large or unreadable, `contenu` empty.
bool lireEtExaminer(const std::filesystem::path& fichier, std::size_t maximum, EtatDossier& etat,
                    std::string& contenu, bool& lu);
// Per target: writes a new file (never an existing one, never through a
// link) that takes its folder's protection.
bool ecrireFichierNeuf(const std::filesystem::path& fichier, const std::string& contenu);
// Per target: gives a folder (never a link) the protected owner and access
// list, nothing inherited.
bool protegerDossier(const std::filesystem::path& dossier);
// Per target: renames a file, folder or link itself; never replaces.
bool renommer(const std::filesystem::path& de, const std::filesystem::path& vers);
// Per target: whether the system records the owner a creator names (an
// administrator naming its group); false where every file is its
// creator's whatever it asks (wine).
bool proprietaireDemandeGarde();
// The last system error of these calls, for the log.
unsigned long derniereErreur();
}  // namespace detail

// The check made before reading relay.conf or a file beside it. Logs a
// refusal once per distinct situation (the readers run every turn of the
// directory loop).
bool dossierDonneesDeConfiance(const std::filesystem::path& dossier);
// ... for the folder of relay.conf.
bool dossierDonneesDeConfiance();

}  // namespace agent

// The agent's data folder (%ProgramData%\Orvane) holds the log and the files
// that steer the LocalSystem worker: relay.conf, relay-empreinte.conf,
// encodage.conf, sorties-coupees.txt. Under %ProgramData% any user may
// create a folder, and its creator owns it; so a process running as
// LocalSystem creates the folder with an explicit descriptor (SYSTEM and
// Administrators full control, Users read and execute, nothing inherited)
// and trusts the files in it only when the folder is owned by SYSTEM or
// Administrators and is not a link elsewhere. An agent running under a
// user's own account keeps the folder's default security and trusts it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

struct EtatDossier {
  bool existe = false;
  bool dossier = false;  // a directory, not a file
  bool lien = false;     // a reparse point (junction, symbolic link)
  std::optional<std::string> proprietaire;
};
EtatDossier examinerDossier(const std::filesystem::path& dossier);

enum class Jugement {
  accepte,
  absent,       // nothing there (nothing to trust either)
  pasUnDossier,
  lien,
  etranger,     // owned by neither SYSTEM nor Administrators, or unreadable
};

// Pure: whether a process of account `compte` may trust a data folder in
// state `etat`. Only LocalSystem, or an account that cannot be read, is
// strict.
Jugement jugerDossier(const std::optional<std::string>& compte, const EtatDossier& etat);

// The check made before reading relay.conf or a file beside it. Logs a
// refusal once per distinct situation (the readers run every turn of the
// directory loop).
bool dossierDonneesDeConfiance(const std::filesystem::path& dossier);
// ... for the folder of relay.conf.
bool dossierDonneesDeConfiance();

}  // namespace agent

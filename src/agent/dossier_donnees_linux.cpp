// Linux stand-in: the folder's owner is its uid, a symbolic link stands for
// a reparse point, and mode 0755 for the protected descriptor.
#include <sys/stat.h>

#include <cerrno>

#include "agent/dossier_donnees.h"

namespace agent {

bool creerDossierProtege(const std::filesystem::path& dossier) {
  if (::mkdir(dossier.c_str(), 0755) != 0) return false;
  // The umask must not widen or narrow what the descriptor states.
  return ::chmod(dossier.c_str(), 0755) == 0;
}

void creerDossierDonnees(const std::filesystem::path& dossier) { creerDossierProtege(dossier); }

EtatDossier examinerDossier(const std::filesystem::path& dossier) {
  EtatDossier etat;
  struct stat st;
  if (::lstat(dossier.c_str(), &st) != 0) {
    etat.existe = errno != ENOENT && errno != ENOTDIR;
    return etat;
  }
  etat.existe = true;
  etat.lien = S_ISLNK(st.st_mode);
  etat.dossier = S_ISDIR(st.st_mode);
  etat.proprietaire = std::to_string(st.st_uid);
  return etat;
}

}  // namespace agent

// Linux stand-in: the folder's owner is its uid, a symbolic link stands for
// a reparse point, mode 0755 for the protected descriptor, and the group and
// other write bits for grants to other accounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/dossier_donnees.h"
#include "agent/protection_linux.h"

namespace agent {

std::filesystem::path dossierDonnees() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) return std::filesystem::path(std::string(pd) + "/Orvane");
  const char* tmp = std::getenv("TMPDIR");
  std::string t = (tmp && *tmp) ? tmp : "/tmp";
  if (t.back() != '/') t += '/';
  return std::filesystem::path(t + "Orvane");
}

std::filesystem::path dossierDuCompte() {
  const auto base = protection::detail::dossierDonneesCompte();
  if (!base) return std::filesystem::path();
  return std::filesystem::path(*base + "/Orvane");
}

namespace detail {
bool ajoutPossible(const std::filesystem::path& fichier) {
  const int fd = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace detail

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
  // Root's group stands for Administrators; any other group is "g<gid>".
  if (st.st_mode & S_IWGRP) etat.ecrivains.push_back(st.st_gid == 0 ? "0" : "g" + std::to_string(st.st_gid));
  if (st.st_mode & S_IWOTH) etat.ecrivains.push_back("*");
  return etat;
}

}  // namespace agent

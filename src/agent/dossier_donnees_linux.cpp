// Linux stand-in: the folder's owner is its uid, a symbolic link stands for
// a reparse point, mode 0755 for the protected descriptor, and the group and
// other write bits for grants to other accounts.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/dossier_donnees.h"
#include "agent/protection_linux.h"

namespace agent {

// A variable that is set but empty counts as absent, so t is never empty and t.back() is valid.
// With no ProgramData, a TMPDIR of "/var/tmp" gives "/var/tmp/Orvane".
std::filesystem::path dossierDonnees() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) return std::filesystem::path(std::string(pd) + "/Orvane");
  const char* tmp = std::getenv("TMPDIR");
  std::string t = (tmp && *tmp) ? tmp : "/tmp";
  if (t.back() != '/') t += '/';
  return std::filesystem::path(t + "Orvane");
}

// An empty path is the answer when the account has no base folder, so callers must test for it.
std::filesystem::path dossierDuCompte() {
  const auto base = protection::detail::dossierDonneesCompte();
  if (!base) return std::filesystem::path();
  return std::filesystem::path(*base + "/Orvane");
}

namespace detail {
// Tries a real append open instead of reading mode bits. An existing file keeps its content, but a
// missing one is created and stays behind, empty.
bool ajoutPossible(const std::filesystem::path& fichier) {
  const int fd = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace detail

namespace {

// Success does not reset it, so it means something only right after a failure on the same thread.
thread_local int erreur = 0;  // the last failure of the calls below, for the log

// Returns false so that a failed call can end in "|| echec()". It must run before close or any
// other call that may change errno.
bool echec() {
  erreur = errno;
  return false;
}

// With mode 0777 and group 1000 the writers are "g1000" and "*"; with 0755 there are none. The
// link flag can be set only from lstat, since fstat describes an opened object.
EtatDossier depuisStat(const struct stat& st) {
  EtatDossier etat;
  etat.existe = true;
  etat.lien = S_ISLNK(st.st_mode);
  etat.dossier = S_ISDIR(st.st_mode);
  etat.ordinaire = S_ISREG(st.st_mode);
  etat.noms = static_cast<std::uint32_t>(st.st_nlink);
  etat.proprietaire = std::to_string(st.st_uid);
  // Root's group stands for Administrators; any other group is "g<gid>".
  if (st.st_mode & S_IWGRP) etat.ecrivains.push_back(st.st_gid == 0 ? "0" : "g" + std::to_string(st.st_gid));
  if (st.st_mode & S_IWOTH) etat.ecrivains.push_back("*");
  return etat;
}

}  // namespace

bool processusAdministrateur() { return ::geteuid() == 0; }

bool creerDossierProtege(const std::filesystem::path& dossier) {
  // A folder that already exists fails here with EEXIST, and its mode is left alone.
  if (::mkdir(dossier.c_str(), 0755) != 0) return echec();
  // The umask must not widen or narrow what the descriptor states.
  return ::chmod(dossier.c_str(), 0755) == 0 || echec();
}

EtatDossier examinerDossier(const std::filesystem::path& dossier) {
  struct stat st;
  if (::lstat(dossier.c_str(), &st) != 0) {
    EtatDossier etat;
    // Only a missing name or a non-folder in the path proves absence. Another error, such as
    // EACCES, reports an existing object whose other fields keep their defaults.
    etat.existe = errno != ENOENT && errno != ENOTDIR;
    return etat;
  }
  return depuisStat(st);
}

namespace detail {

void creerDossierParDefaut(const std::filesystem::path& dossier) { ::mkdir(dossier.c_str(), 0777); }

std::optional<std::vector<std::string>> nomsDans(const std::filesystem::path& dossier) {
  const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return echec(), std::nullopt;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    echec();
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> noms;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    noms.emplace_back(e->d_name);
  }
  ::closedir(d);
  return noms;
}

// A true result means etat was filled; lu alone tells whether contenu holds the whole file. A
// link, a folder or an oversized file gives true with lu false.
bool lireEtExaminer(const std::filesystem::path& fichier, std::size_t maximum, EtatDossier& etat,
                    std::string& contenu, bool& lu) {
  lu = false;
  contenu.clear();
  // O_NONBLOCK: a FIFO planted in the folder must not hang the installer.
  const int fd = ::open(fichier.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {  // the name is a symbolic link
      etat = EtatDossier{};
      etat.existe = etat.lien = true;
      return true;
    }
    return echec();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    echec();
    ::close(fd);
    return false;
  }
  etat = depuisStat(st);
  if (etat.ordinaire && static_cast<std::uint64_t>(st.st_size) <= maximum) {
    char tampon[8192];
    lu = true;
    for (;;) {
      const ssize_t n = ::read(fd, tampon, sizeof tampon);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        echec();
        lu = false;
        break;
      }
      contenu.append(tampon, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is checked again on the bytes really read. At
      // most one buffer beyond maximum is ever held.
      if (contenu.size() > maximum) {
        lu = false;
        break;
      }
    }
    if (!lu) contenu.clear();
  }
  ::close(fd);
  return true;
}

bool ecrireFichierNeuf(const std::filesystem::path& fichier, const std::string& contenu) {
  // O_EXCL refuses a name already taken, even by a link, so the unlink below is reached only after
  // this call made the file.
  const int fd = ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return echec();
  // The umask also applies to open: 077 would leave 0600.
  bool ok = ::fchmod(fd, 0644) == 0 || echec();
  // A write may be partial: if 4096 of 10000 bytes go out, the next pass sends 5904 from offset
  // 4096.
  for (std::size_t fait = 0; ok && fait < contenu.size();) {
    const ssize_t n = ::write(fd, contenu.data() + fait, contenu.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = echec();
    else fait += static_cast<std::size_t>(n);
  }
  // Close can report a late write error; an earlier failure keeps its own code.
  if (::close(fd) != 0 && ok) ok = echec();
  if (!ok) ::unlink(fichier.c_str());
  return ok;
}

bool protegerDossier(const std::filesystem::path& dossier) {
  const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return echec();
  // The owner changes first: once root owns the folder, its former owner can no longer alter the
  // mode. Both calls act on the opened folder, even if its name is moved meanwhile.
  const bool ok = (::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0755) == 0) || echec();
  ::close(fd);
  return ok;
}

bool renommer(const std::filesystem::path& de, const std::filesystem::path& vers) {
  // A taken target name makes this fail with EEXIST instead of being replaced.
  return ::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, vers.c_str(), RENAME_NOREPLACE) == 0 || echec();
}

bool proprietaireDemandeGarde() { return true; }

unsigned long derniereErreur() { return static_cast<unsigned long>(erreur); }

}  // namespace detail

}  // namespace agent

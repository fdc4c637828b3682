// Linux stand-ins for the identity folder and its files: the account's data
// folder (see protection_linux.h) with "Orvane" appended, kept owner-only;
// files written owner-only, fsynced, renamed over the old one, and the folder
// fsynced so that the rename itself survives a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "port/posix_linux.h"
#include "port/utf8.h"
#include "trust/identity_fichiers.h"
#include "agent/protection_linux.h"

namespace agent::fichiers {
namespace {

// Paths are bytes on Linux. Bytes that are not UTF-8 travel through the wide
// form as U+DC80..U+DCFF and come back unchanged.
std::wstring large(const std::string& s) {
  std::wstring w;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = port::lireUtf8(s, i, cp);
    if (n == 0) {
      w += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    w += static_cast<wchar_t>(cp);
    i += n;
  }
  return w;
}

std::string etroit(const std::wstring& w) {
  std::string s;
  for (wchar_t wc : w) {
    const auto cp = static_cast<char32_t>(wc);
    if (cp >= 0xDC80 && cp <= 0xDCFF)
      s += static_cast<char>(cp - 0xDC00);
    else
      port::ajouterUtf8(s, cp);
  }
  return s;
}

}  // namespace

std::wstring dossierOrvane() {
  const auto base = protection::detail::dossierDonneesCompte();
  if (!base) throw std::runtime_error("dossier LocalAppData introuvable");
  return large(*base) + L"/Orvane";
}

void creerDossier(const std::wstring& dossier) { protection::detail::dossierPrive(etroit(dossier)); }

wchar_t separateur() { return L'/'; }

std::string utf8(const std::wstring& w) { return etroit(w); }

ResultatLecture lire(const std::wstring& chemin, std::size_t maximum) {
  ResultatLecture r;
  const int fd = ::open(etroit(chemin).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) r.etat = Lecture::Absent;
    else r.erreur = static_cast<unsigned long>(errno);
    return r;
  }
  std::uint8_t tampon[8192];
  for (;;) {
    const ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.erreur = static_cast<unsigned long>(errno);
      break;
    }
    if (n == 0) {
      r.etat = Lecture::Lu;
      break;
    }
    if (r.octets.size() + static_cast<std::size_t>(n) > maximum) {
      r.erreur = static_cast<unsigned long>(EFBIG);
      break;
    }
    r.octets.insert(r.octets.end(), tampon, tampon + n);
  }
  ::close(fd);
  if (r.etat != Lecture::Lu) r.octets.clear();
  return r;
}

Ecriture ecrireEtRemplacer(const std::wstring& chemin, const std::uint8_t* p, std::size_t n) {
  const std::string final = etroit(chemin);
  const std::string tmp = final + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Ecriture::OuvertureImpossible;
  // A temporary file left by an earlier run may carry wider rights.
  bool ok = ::fchmod(fd, 0600) == 0 && port::posix::ecrireTout(fd, p, n) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) return Ecriture::EcritureIncomplete;
  if (::rename(tmp.c_str(), final.c_str()) != 0) return Ecriture::RemplacementImpossible;
  port::posix::synchroniserDossierDe(final);
  return Ecriture::Fait;
}

bool supprimer(const std::wstring& chemin) {
  if (::unlink(etroit(chemin).c_str()) == 0) return true;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace agent::fichiers

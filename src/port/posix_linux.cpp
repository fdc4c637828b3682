/*
 * Loops over read and write until the whole count is transferred, since either call may move fewer
 * bytes than asked. On false, part of the data may already have been transferred.
 */
#include "port/posix_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace port::posix {

bool ecrireTout(int fd, const void* donnees, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(donnees);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool lireTout(int fd, void* donnees, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(donnees);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void synchroniserDossierDe(const std::string& fichier) {
  const auto fin = fichier.rfind('/');
  // "a/b" gives "a" and a bare name gives "."; for "/a" the slash is at 0, so one character is
  // kept to give "/".
  const std::string dossier = fin == std::string::npos ? "." : fichier.substr(0, fin ? fin : 1);
  const int d = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace port::posix

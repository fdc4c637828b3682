// Linux stand-in: base64 is mbedTLS's, the blob is opened by the
// protection stand-in, and the stamp takes the size and the modification
// time counted in 100 ns units since 1601, as Windows would give them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent/relay_config.h"

namespace agent {
namespace detail {

std::string lireFichierConfig(const std::filesystem::path& fichier) {
  std::string texte;
  const int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return texte;
  char morceau[1024];
  while (texte.size() <= kLectureMax) {
    const ssize_t lus = ::read(fd, morceau, sizeof morceau);
    if (lus < 0 && errno == EINTR) continue;
    if (lus <= 0) break;
    texte.append(morceau, static_cast<std::size_t>(lus));
  }
  ::close(fd);
  return texte;
}

std::string env(const char* nom) {
  const char* v = std::getenv(nom);
  return v ? trim(v) : std::string();
}

}  // namespace detail

std::string temoinRelayConfig() {
  struct stat st;
  if (::stat(detail::relayConfigPath().c_str(), &st) != 0) return std::string();
  const auto taille = static_cast<std::uint64_t>(st.st_size);
  // 100 ns units since 1601-01-01, like a FILETIME.
  const std::uint64_t t = static_cast<std::uint64_t>(st.st_mtim.tv_sec + 11644473600LL) * 10000000u +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100u;
  return std::to_string(taille >> 32) + ":" + std::to_string(taille & 0xFFFFFFFFu) + ":" +
         std::to_string(t >> 32) + ":" + std::to_string(t & 0xFFFFFFFFu);
}

}  // namespace agent

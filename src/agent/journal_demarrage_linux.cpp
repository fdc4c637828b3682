// Linux stand-in for the Windows file, clock and uptime calls of the
// start-up reading.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

#include "agent/journal_demarrage.h"

namespace journal_demarrage {

std::string lireDepuis(const std::filesystem::path& chemin, std::uint64_t offset) {
  std::string octets;
  std::FILE* f = std::fopen(chemin.c_str(), "rb");
  if (!f) return octets;
  if (fseeko(f, 0, SEEK_END) == 0) {
    const off_t taille = ftello(f);
    // The offset is checked against the size before the subtraction below, which is unsigned and
    // would wrap.
    if (taille > 0 && offset < static_cast<std::uint64_t>(taille) &&
        fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) {
      octets.resize(static_cast<std::size_t>(static_cast<std::uint64_t>(taille) - offset));
      const std::size_t lus = std::fread(octets.data(), 1, octets.size(), f);
      // A short read leaves zero bytes at the end of the string; they are cut off here.
      octets.resize(lus);
    }
  }
  std::fclose(f);
  return octets;
}

// Goes through joursDepuisCivil, as horodatage does, so that both count local time on the same
// scale and can be subtracted. tm_year counts from 1900 and tm_mon from 0.
std::int64_t maintenantLocal() {
  const time_t t = time(nullptr);
  struct tm l{};
  localtime_r(&t, &l);
  return detail::joursDepuisCivil(l.tm_year + 1900, static_cast<unsigned>(l.tm_mon + 1),
                                  static_cast<unsigned>(l.tm_mday)) *
             86400 +
         static_cast<std::int64_t>(l.tm_hour) * 3600 + l.tm_min * 60 + l.tm_sec;
}

std::int64_t secondesDepuisDemarrage() {
  struct timespec ts{};
  // CLOCK_BOOTTIME also counts time spent suspended. A clock that stopped meanwhile would fall
  // behind the age of the last line and look like a restart.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

namespace detail {

std::uint64_t tailleSansOuvrir(const std::filesystem::path& chemin) {
  struct stat st;
  if (::stat(chemin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace detail
}  // namespace journal_demarrage

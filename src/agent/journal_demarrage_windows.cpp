/*
 * Gives the start-up reading its Windows file access, local clock and uptime. The size comes from
 * the file's attributes and chooses the offset from which lireDepuis reads; the clock and uptime
 * are both in whole seconds, so that constat can compare them with the log's stamps.
 */
#include <windows.h>

#include <cstdio>

#include "agent/journal_demarrage.h"

namespace journal_demarrage {

std::string lireDepuis(const std::filesystem::path& chemin, std::uint64_t offset) {
  std::string octets;
  // "rb" shares read and write, so the service and other agents go on
  // appending while we read.
  std::FILE* f = _wfopen(chemin.c_str(), L"rb");
  if (!f) return octets;
  if (_fseeki64(f, 0, SEEK_END) == 0) {
    const long long taille = _ftelli64(f);
    if (taille > 0 && offset < static_cast<unsigned long long>(taille) &&
        _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0) {
      // Sized from the length just measured, so bytes appended after that are left out.
      octets.resize(static_cast<std::size_t>(static_cast<unsigned long long>(taille) - offset));
      const std::size_t lus = std::fread(octets.data(), 1, octets.size(), f);
      octets.resize(lus);
    }
  }
  std::fclose(f);
  return octets;
}

std::int64_t maintenantLocal() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return detail::joursDepuisCivil(t.wYear, t.wMonth, t.wDay) * 86400 +
         static_cast<std::int64_t>(t.wHour) * 3600 + t.wMinute * 60 + t.wSecond;
}

std::int64_t secondesDepuisDemarrage() {
  // The 64-bit count does not wrap after 49.7 days as the 32-bit one does.
  return static_cast<std::int64_t>(GetTickCount64() / 1000);
}

namespace detail {

std::uint64_t tailleSansOuvrir(const std::filesystem::path& chemin) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(chemin.c_str(), GetFileExInfoStandard, &a)) return 0;
  // Widened before the shift, or the high half would be lost: high 1 and low 0 give 4294967296.
  return (static_cast<std::uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

}  // namespace detail
}  // namespace journal_demarrage

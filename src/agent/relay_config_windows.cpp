#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "agent/relay_config.h"

namespace agent {
namespace detail {

std::string lireFichierConfig(const std::filesystem::path& fichier) {
  std::string texte;
  // Full sharing: the program that writes relay.conf may replace it while
  // we read; a torn read is followed by a changed stamp and a new load.
  HANDLE h = CreateFileW(fichier.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return texte;
  char morceau[1024];
  while (texte.size() <= kLectureMax) {
    DWORD lus = 0;
    if (!ReadFile(h, morceau, sizeof morceau, &lus, nullptr) || lus == 0) break;
    texte.append(morceau, lus);
  }
  CloseHandle(h);
  return texte;
}

std::string env(const char* nom) {
  const DWORD besoin = GetEnvironmentVariableA(nom, nullptr, 0);
  if (besoin == 0) return std::string();
  std::vector<char> tampon(besoin, 0);
  const DWORD n = GetEnvironmentVariableA(nom, tampon.data(), besoin);
  // 0, or a length that no longer fits: the variable changed meanwhile.
  if (n == 0 || n >= besoin) return std::string();
  return trim(std::string_view(tampon.data(), n));
}

}  // namespace detail

std::string temoinRelayConfig() {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(detail::relayConfigPath().c_str(), GetFileExInfoStandard, &a))
    return std::string();
  return std::to_string(a.nFileSizeHigh) + ":" + std::to_string(a.nFileSizeLow) + ":" +
         std::to_string(a.ftLastWriteTime.dwHighDateTime) + ":" +
         std::to_string(a.ftLastWriteTime.dwLowDateTime);
}

}  // namespace agent

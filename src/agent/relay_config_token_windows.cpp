// The protected token: base64 text of a DPAPI blob made for this account.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "agent/relay_config.h"
#include "trust/primitives.h"
#include "trust/protection.h"

namespace agent {
namespace detail {

std::string ouvrirTokenProtege(const std::string& base64) {
  DWORD n = 0;
  if (!CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr) ||
      n == 0)
    return std::string();
  std::vector<std::uint8_t> blob(n, 0);
  if (!CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, blob.data(), &n, nullptr,
                            nullptr))
    return std::string();
  std::vector<std::uint8_t> clair;
  if (!protection::deproteger(blob.data(), n, clair)) return std::string();
  std::string token = trim(std::string_view(reinterpret_cast<const char*>(clair.data()),
                                            clair.size()));
  if (!clair.empty()) crypto::wipe(clair.data(), clair.size());
  return token;
}

}  // namespace detail
}  // namespace agent

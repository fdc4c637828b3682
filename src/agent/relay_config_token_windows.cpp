// The protected token is base64 text of a DPAPI blob made for this account.
#include <windows.h>
#include <wincrypt.h>

#include "agent/relay_config.h"

namespace agent {
namespace detail {

std::optional<std::vector<std::uint8_t>> decoderBase64(const std::string& base64) {
  DWORD n = 0;
  if (!CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr) ||
      n == 0)
    return std::nullopt;
  std::vector<std::uint8_t> blob(n, 0);
  if (!CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, blob.data(), &n, nullptr,
                            nullptr) ||
      n == 0)
    return std::nullopt;
  blob.resize(n);
  return blob;
}

}  // namespace detail
}  // namespace agent

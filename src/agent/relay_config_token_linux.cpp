// Linux stand-in for the protected token: mbedTLS base64, then the
// protection stand-in in place of DPAPI.
#include <vector>

#include <mbedtls/base64.h>

#include "agent/relay_config.h"
#include "trust/primitives.h"
#include "trust/protection.h"

namespace agent {
namespace detail {

std::string ouvrirTokenProtege(const std::string& base64) {
  const auto* src = reinterpret_cast<const unsigned char*>(base64.data());
  std::size_t n = 0;
  // With no room, mbedTLS reports the needed size (or an invalid character).
  if (mbedtls_base64_decode(nullptr, 0, &n, src, base64.size()) !=
          MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL ||
      n == 0)
    return std::string();
  std::vector<std::uint8_t> blob(n, 0);
  if (mbedtls_base64_decode(blob.data(), blob.size(), &n, src, base64.size()) != 0 || n == 0)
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

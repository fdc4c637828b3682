// Linux stand-in for the system's base64 decoding: mbedTLS's.
#include <mbedtls/base64.h>

#include "agent/relay_config.h"

namespace agent {
namespace detail {

std::optional<std::vector<std::uint8_t>> decoderBase64(const std::string& base64) {
  const auto* src = reinterpret_cast<const unsigned char*>(base64.data());
  std::size_t n = 0;
  // With no room, mbedTLS reports the needed size (or an invalid character).
  if (mbedtls_base64_decode(nullptr, 0, &n, src, base64.size()) !=
          MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL ||
      n == 0)
    return std::nullopt;
  std::vector<std::uint8_t> blob(n, 0);
  if (mbedtls_base64_decode(blob.data(), blob.size(), &n, src, base64.size()) != 0 || n == 0)
    return std::nullopt;
  blob.resize(n);
  return blob;
}

}  // namespace detail
}  // namespace agent

/*
 * Turns a protected token's base64 text into the usable token by decoding, unprotecting and
 * trimming it; a failure in decoding or unprotecting gives an empty string.
 */
#include <vector>

#include "agent/relay_config.h"
#include "port/primitives.h"
#include "agent/protection.h"

namespace agent {
namespace detail {

std::string ouvrirTokenProtege(const std::string& base64) {
  const auto blob = decoderBase64(base64);
  if (!blob) return std::string();
  std::vector<std::uint8_t> clair;
  if (!protection::deproteger(blob->data(), blob->size(), clair)) return std::string();
  std::string token = trim(std::string_view(reinterpret_cast<const char*>(clair.data()),
                                            clair.size()));
  // The trimmed copy is taken first; wiping earlier would blank the token.
  if (!clair.empty()) crypto::wipe(clair.data(), clair.size());
  return token;
}

}  // namespace detail
}  // namespace agent

// A phone's candidate lines: a line that parses must print as a line that
// parses to the same candidate, with a port and component in range.
#include <cstdint>
#include <string_view>

#include "network/ice_candidates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view texte(reinterpret_cast<const char*>(data), size);
  std::size_t debut = 0;
  for (;;) {
    const std::size_t fin = texte.find('\n', debut);
    const auto c = ice::parse_candidate(texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (c) {
      if (c->port == 0 || (c->component != 1 && c->component != 2) || c->localPreference != 0) __builtin_trap();
      const auto encore = ice::parse_candidate(c->to_string());
      if (!encore || !(*encore == *c)) __builtin_trap();
    }
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  return 0;
}

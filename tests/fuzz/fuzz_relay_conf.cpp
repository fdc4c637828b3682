// relay.conf can be written by whoever set up the PC: any content gives a
// record whose values are trimmed and whose host holds no line break.
#include <cstdint>
#include <string_view>

#include "agent/relay_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view texte(reinterpret_cast<const char*>(data), size);
  const agent::RelayConfig c = agent::lireRelayConfigTexte(texte);
  for (char ch : c.host)
    if (ch == '\n' || ch == '\r') __builtin_trap();
  if (!c.token.empty()) __builtin_trap();  // the plain token never comes from the file alone
  return 0;
}

// A phone's first handshake message is attacker-chosen bytes: the responder
// must refuse it (by exception) or accept it, never misbehave. A message that
// was accepted must leave a 32-byte peer key.
#include <cstdint>
#include <stdexcept>

#include "trust/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  noise::Octets s(32, 0x11), e(32, 0x22);
  auto pc = noise::Handshake::responder(s, e);
  try {
    (void)pc.read_message1({data, size});
  } catch (const std::runtime_error&) {
    if (!pc.rs.empty()) __builtin_trap();  // a refused message keeps nothing
    return 0;
  }
  if (pc.rs.size() != 32) __builtin_trap();
  return 0;
}

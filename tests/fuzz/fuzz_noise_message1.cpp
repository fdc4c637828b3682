// A phone's first handshake message is attacker-chosen bytes: the responder
// must refuse it (by exception) or accept it, never misbehave. Random bytes
// never pass the first tag, so the first input byte chooses: raw bytes, or a
// message written by a real initiator (static and ephemeral secrets and the
// payload from the input) toward the PC's key, possibly with one byte flipped.
// An intact message must be accepted with the initiator's key and payload; a
// flipped one refused; an accepted message leaves a 32-byte peer key.
#include <cstdint>
#include <stdexcept>

#include "port/primitives.h"
#include "trust/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const noise::Octets s(32, 0x11), e(32, 0x22);
  noise::Octets pub(32);
  crypto::x25519_public(pub.data(), s.data());
  const std::uint8_t mode = data[0];
  noise::Octets message(data + 1, data + size);
  noise::Octets attenduRs, attenduCharge;
  bool intact = false;
  if ((mode & 1) && size >= 65) {
    const noise::Octets sI(data + 1, data + 33), eI(data + 33, data + 65);
    attenduCharge.assign(data + 65, data + size);
    message = noise::Handshake::initiator(sI, pub, eI).write_message1(attenduCharge);
    attenduRs.resize(32);
    crypto::x25519_public(attenduRs.data(), sI.data());
    intact = true;
    if ((mode & 2) && !message.empty()) {
      message[(static_cast<std::size_t>(mode) * 7) % message.size()] ^= 0x01;
      intact = false;
    }
  }
  auto pc = noise::Handshake::responder(s, e);
  noise::Octets charge;
  try {
    charge = pc.read_message1(message);
  } catch (const std::runtime_error&) {
    if (!pc.rs.empty()) __builtin_trap();  // a refused message keeps nothing
    if (intact) __builtin_trap();          // a real initiator's message is read
    return 0;
  }
  if (pc.rs.size() != 32) __builtin_trap();
  if ((mode & 1) && size >= 65) {
    if (!intact) __builtin_trap();  // one flipped byte must not pass
    if (pc.rs != attenduRs || charge != attenduCharge) __builtin_trap();
  }
  return 0;
}

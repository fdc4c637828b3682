// Datagrams from the network: open() accepts only what the peer sealed. With
// the first byte choosing the channel and an armed channel, any input is
// either refused or yields a payload that fits in the datagram.
#include <cstdint>
#include <cstring>
#include <vector>

#include "trust/secure_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint8_t envoi[32] = {1}, reception[32] = {2}, route[32] = {3};
  secure::Channel canal;
  if (!canal.arm(envoi, reception, 0x1111, 0x2222, route)) __builtin_trap();
  std::vector<std::uint8_t> tampon(data + 1, data + size);
  std::size_t charge = 0;
  if (canal.open(tampon.data(), tampon.size(), data[0], charge) && charge > tampon.size())
    __builtin_trap();
  return 0;
}

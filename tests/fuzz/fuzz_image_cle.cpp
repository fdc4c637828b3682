// The key-picture scan of access units: whatever bytes an encoder hands
// over, the scan reads inside them only, and an exact copy without its
// first byte never reads before the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "session/sortie_video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy so that a read past the end is caught.
  std::vector<std::uint8_t> unite(data, data + size);
  for (auto f : {agent::FormatVideo::h264, agent::FormatVideo::h265}) {
    (void)sortie_video::estImageCle(f, unite.data(), unite.size());
    if (size > 1) (void)sortie_video::estImageCle(f, unite.data() + 1, unite.size() - 1);
  }
  return 0;
}

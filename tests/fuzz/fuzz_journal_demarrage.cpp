// The start-up journal reads the tail of a shared, world-readable log that
// other processes append to: any bytes must give a verdict, without reading
// outside the window.
#include <cstdint>
#include <vector>

#include "agent/journal_demarrage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // An exact-size copy, so a read past the window is caught by ASan.
  std::vector<char> texte(data + 2, data + size);
  const bool depuisLeDebut = data[0] & 1;
  (void)journal_demarrage::constat(texte.data(), texte.size(), depuisLeDebut,
                                   1766300000 + data[1] * 3600, data[1] * 60);
  return 0;
}

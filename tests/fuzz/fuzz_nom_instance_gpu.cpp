// GPU engine instance names and their values, folded: the parser never reads
// past the terminating 0 and the record stays within its caps.
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/occupation_carte.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input: records of [1 byte value][2-byte length][length UTF-16 units].
  std::vector<std::vector<char16_t>> noms;
  std::vector<double> valeurs;
  std::size_t p = 0;
  while (p + 3 <= size && noms.size() < 64) {
    const double v = static_cast<double>(data[p]) * 1.5 - 20;
    const std::size_t n = (static_cast<std::size_t>(data[p + 1]) | (static_cast<std::size_t>(data[p + 2]) << 8)) % 512;
    p += 3;
    std::vector<char16_t> nom;
    for (std::size_t i = 0; i < n && p + 2 <= size; ++i, p += 2)
      nom.push_back(static_cast<char16_t>(data[p] | (data[p + 1] << 8)));
    nom.push_back(0);
    noms.push_back(std::move(nom));
    valeurs.push_back(v);
  }
  std::vector<mesures_video::Echantillon> e;
  for (std::size_t i = 0; i < noms.size(); ++i) e.push_back({noms[i].data(), valeurs[i]});
  const mesures_video::Occupation o = mesures_video::agreger(e.data(), e.size(), 7);
  if (o.instances + o.ignorees != e.size()) __builtin_trap();
  for (int k = 0; k < mesures_video::kTypesMoteur; ++k)
    if (o.pourcent[k] < 0 || o.pourcent[k] > 100 || o.pourMilleProcessus[k] < 0 || o.pourMilleProcessus[k] > 1000)
      __builtin_trap();
  return 0;
}

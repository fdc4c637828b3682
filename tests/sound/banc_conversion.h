// Feeds a whole signal to a converter in packets of uneven sizes, as a
// capture would, and gathers what comes out.
#pragma once

#include <algorithm>
#include <vector>

#include "sound/conversion_frequence.h"

namespace test_son {

inline std::vector<float> convertirParPaquets(audio::ConversionFrequence& c, const std::vector<float>& entree) {
  std::vector<float> tout, morceau;
  const std::size_t tailles[] = {441, 1, 480, 7, 1024, 13, 960, 2048};
  std::size_t i = 0, k = 0;
  while (i < entree.size()) {
    const std::size_t n = std::min(tailles[k++ % 8], entree.size() - i);
    c.convertir(entree.data() + i, n, morceau);
    tout.insert(tout.end(), morceau.begin(), morceau.end());
    i += n;
  }
  return tout;
}

}  // namespace test_son

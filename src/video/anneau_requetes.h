// A ring of four GPU completion queries, read without stalling: each piece
// of GPU work to watch takes the next slot, and a pass reads the pending
// slots oldest first. Shared by the NV12 converter and the NVENC encoder.
#pragma once

#include <array>
#include <cstdint>

#include "video/encodeur.h"

namespace anneau_requetes {

struct Etat {
  std::array<bool, 4>& enVol;
  std::array<std::uint64_t, 4>& emisUs;
  std::int32_t& suivant;
  std::int32_t& dernier;
  mesures_video::Histogramme<1000, 250>& delais;
  std::uint64_t& perdus;  // overwritten while pending, or failed
};

// The slot for work issued at `maintenantUs`; the caller issues its query.
inline int prendre(const Etat& e, std::uint64_t maintenantUs) {
  const int k = e.suivant;
  e.suivant = (k + 1) % 4;
  const auto i = static_cast<std::size_t>(k);
  if (e.enVol[i]) e.perdus += 1;
  e.enVol[i] = true;
  e.emisUs[i] = maintenantUs;
  e.dernier = k;
  return k;
}

// `lire(k, fait)` answers Lecture::pasPrete, echec or prete (then `fait` is
// the query's answer); a finished slot records its delay.
template <class Lire>
void relever(const Etat& e, std::uint64_t maintenantUs, Lire&& lire) {
  for (int i = 0; i < 4; ++i) {
    const int k = (e.suivant + i) % 4;
    const auto j = static_cast<std::size_t>(k);
    if (!e.enVol[j]) continue;
    bool fait = false;
    const auto l = lire(k, fait);
    using L = decltype(l);
    if (l == L::echec) {
      e.enVol[j] = false;
      e.perdus += 1;
    } else if (l == L::prete && fait) {
      e.enVol[j] = false;
      e.delais.ajouter(maintenantUs > e.emisUs[j] ? maintenantUs - e.emisUs[j] : 0);
    }
  }
}

inline bool enAttente(const Etat& e) {
  return e.dernier >= 0 && e.enVol[static_cast<std::size_t>(e.dernier)];
}

}  // namespace anneau_requetes

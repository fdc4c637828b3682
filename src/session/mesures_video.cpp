/*
 * Reduces a duration histogram to one line of text: reperes scans the buckets for the 95th
 * percentile and the highest one in use, and ecrire turns those two indexes into milliseconds
 * beside the mean.
 */
#include "session/mesures_video.h"

#include <cstdio>

namespace mesures_video::detail {

Reperes reperes(const std::uint32_t* cases, std::size_t nombreCases, std::uint64_t nombre) {
  Reperes r;
  // Rounded up, so the percentile covers at least 95 % of the samples: 20 samples need 19, and a
  // single sample needs 1 rather than 0.
  const std::uint64_t seuil = (nombre * 95 + 99) / 100;
  std::uint64_t somme = 0;
  r.centile95 = static_cast<std::int64_t>(nombreCases) - 1;
  for (std::size_t i = 0; i < nombreCases; ++i) {
    somme += cases[i];
    if (somme >= seuil) {
      r.centile95 = static_cast<std::int64_t>(i);
      break;
    }
  }
  // The test reads i before decrementing it, so the unsigned index visits bucket 0 and then stops
  // without wrapping.
  for (std::size_t i = nombreCases; i-- > 0;) {
    if (cases[i] != 0) {
      r.maximum = static_cast<std::int64_t>(i);
      break;
    }
  }
  return r;
}

namespace {

// At most 24 bytes: "-0.1 ou plus" and the widest index fit.
void valeur(char (&sortie)[24], std::uint32_t largeurUs, std::uint32_t dernier, std::int64_t indice) {
  const char* suffixe = indice == static_cast<std::int64_t>(dernier) ? " ou plus" : "";
  if (largeurUs == 1000) {
    std::snprintf(sortie, sizeof sortie, "%lld%s", static_cast<long long>(indice), suffixe);
  } else {
    // An index stands for the lower edge of its bucket: index 35 at width 100 prints 3.5.
    std::snprintf(sortie, sizeof sortie, "%.1f%s",
                  static_cast<double>(indice * static_cast<std::int64_t>(largeurUs)) / 1000.0,
                  suffixe);
  }
}

}  // namespace

void ecrire(char* texte, std::size_t taille, std::uint32_t largeurUs, std::uint32_t dernier,
            std::uint64_t nombre, std::uint64_t totalUs, const Reperes& r) {
  if (texte == nullptr || taille == 0) return;
  if (nombre == 0) {
    std::snprintf(texte, taille, "aucune");
    return;
  }
  char centile[24];
  char maximum[24];
  valeur(centile, largeurUs, dernier, r.centile95);
  valeur(maximum, largeurUs, dernier, r.maximum);
  // In floating point throughout: 20 samples totalling 70 ms read 3.5.
  const double moyenne = static_cast<double>(totalUs) / static_cast<double>(nombre) / 1000.0;
  std::snprintf(texte, taille, "moyenne %.1f ms, 95e centile %s, au plus %s", moyenne, centile,
                maximum);
}

}  // namespace mesures_video::detail

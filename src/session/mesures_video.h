// Summaries of the duration histograms for the session's reports, and the
// per-period arithmetic on an encoder's cumulative counters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/encodeur.h"

namespace mesures_video {

namespace detail {
// Index of the bucket where the running sum reaches 95 % of the count (n when
// it never does) and of the highest non-empty bucket (-1 when none).
struct Reperes {
  std::int64_t centile95 = 0;
  std::int64_t maximum = -1;
};
Reperes reperes(const std::uint32_t* cases, std::size_t nombreCases, std::uint64_t nombre);
// Writes "moyenne %.1f ms, 95e centile %s, au plus %s" (or "aucune" when
// nombre is 0), the bucket indexes shown in ms with bucket width largeurUs
// (1000: whole ms; 100: one decimal), " ou plus" after the last bucket.
void ecrire(char* texte, std::size_t taille, std::uint32_t largeurUs, std::uint32_t dernier,
            std::uint64_t nombre, std::uint64_t totalUs, const Reperes& r);
}  // namespace detail

// One-line summary of h into texte (NUL-terminated, truncated to taille).
template <std::uint32_t W, std::uint32_t N>
void ecrireDurees(char* texte, std::size_t taille, const Histogramme<W, N>& h) {
  static_assert(W == 1000 || W == 100, "summaries are written in whole or tenth milliseconds");
  const detail::Reperes r =
      h.nombre == 0 ? detail::Reperes{} : detail::reperes(h.cases.data(), h.cases.size(), h.nombre);
  detail::ecrire(texte, taille, W, N, h.nombre, h.totalUs, r);
}

}  // namespace mesures_video

namespace agent {

// The counters of one period from two readings of the same encoder (a later
// than b), and the session's total across successive encoders. Every field,
// histogram buckets included, at its own width (unsigned: wraps, never traps).
inline CompteursEncodeur moins(const CompteursEncodeur& a, const CompteursEncodeur& b) {
  return a - b;
}
inline CompteursEncodeur plus(const CompteursEncodeur& a, const CompteursEncodeur& b) {
  return a + b;
}

}  // namespace agent

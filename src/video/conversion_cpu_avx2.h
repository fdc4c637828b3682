// The AVX2 forms of the CPU conversion, used by conversion_cpu.cpp alone.
// Call them only when the processor reports AVX2. Each does the leading part
// of a row that fits its blocks and says how much; the caller finishes the
// row with the narrower forms, so the bytes are those of the scalar formulas.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/conversion_cpu.h"

namespace agent::conversion_cpu_avx2 {

// One row pair to NV12: luma of both rows and their chroma row, for the
// first multiple of 32 columns of `largeur`. Returns the columns done.
int paire(const std::uint8_t* l0, const std::uint8_t* l1, int largeur, std::uint8_t* y0,
          std::uint8_t* y1, std::uint8_t* uv);

// One destination row of an exact halving on both axes: each BGR byte is the
// average of its 2 x 2 source block rounded half up, alpha 255. `a` and `b`
// are the two source rows. Returns the destination pixels done (a multiple
// of 16 not above `largeur`).
std::uint32_t moitie(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t largeur,
                     std::uint8_t* out);

// Vertical pass over two source rows with byte weights: col[i] =
// wa x a[i] + wb x b[i] for every i < octets (the sums fit 16 bits).
void colonnesDeuxLignes(const std::uint8_t* a, const std::uint8_t* b, int wa, int wb,
                        std::size_t octets, std::uint16_t* col);

// The source rows to be read next, fetched ahead (never read; each must
// point into the source).
struct LignesSuivantes {
  const std::uint8_t* premiere;
  const std::uint8_t* seconde;
  const std::uint8_t* troisieme;
};

// One destination row of the two-tap case on both axes: its source rows `a`
// and `b` with their vertical weights (`b` is not read when wb is 0).
struct LigneDirecte {
  const std::uint8_t* a;
  const std::uint8_t* b;
  int wa;
  int wb;
};

// That row straight from its source rows by the plan's direct blocks, with
// no row of sums in between. Returns the destination pixels done
// (plan.pixelsDirects).
std::uint32_t ligneDirecte(const LigneDirecte& ligne, const LignesSuivantes& suivantes,
                           const PlanVectoriel& plan, const std::uint32_t* depart,
                           std::uint8_t* out);

// Two such rows straight to their NV12 luma rows and chroma row, with no
// scaled row in between. Returns the columns done (plan.pixelsDirects
// rounded down to a multiple of 32; 0 when a vertical weight has no table
// in plan.poidsPonderes).
std::uint32_t paireDirecte(const LigneDirecte& l0, const LigneDirecte& l1,
                           const LignesSuivantes& suivantes, const PlanVectoriel& plan,
                           const std::uint32_t* depart, std::uint8_t* y0, std::uint8_t* y1,
                           std::uint8_t* uv);

// Horizontal pass of windows of at most two source pixels (`plan.paires` is
// 1): each destination pixel from `plan.colonnes` at its `depart`, divided
// by `plan.diviseur` rounding half up, alpha 255. Returns the destination
// pixels done (a multiple of 8 not above `largeur`).
std::uint32_t lignePaire(const PlanVectoriel& plan, const std::uint32_t* depart,
                         std::uint32_t largeur, std::uint8_t* out);

}  // namespace agent::conversion_cpu_avx2

// The AVX2 forms of the CPU conversion, used by conversion_cpu.cpp alone.
// Call them only when the processor reports AVX2. Each does the leading part
// of a row that fits its blocks and says how much; the caller finishes the
// row with the narrower forms, so the bytes are those of the scalar formulas.
#pragma once

#include <cstdint>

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

}  // namespace agent::conversion_cpu_avx2

#include "video/conversion_cpu_avx2.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Every function here is compiled for AVX2 alone and reached only through
// the run-time choice in conversion_cpu.cpp. On Windows the 32-byte spills
// the compiler may make are not aligned by the 64-bit ABI, so this file's
// Windows build has the assembler emit unaligned moves (see CMakeLists.txt).
#define ORVANE_AVX2 __attribute__((target("avx2")))

namespace agent::conversion_cpu_avx2 {

namespace {

// The same constants as the 128-bit form: see conversion_cpu.cpp.
constexpr short kBiaisLuma = 220 * 128 + 128 + 16 * 256;
constexpr int kCoefLuma = 16 | (157 << 8) | (47 << 16);
constexpr int kCoefCb = 112 | ((-87 & 0xFF) << 8) | ((-26 & 0xFF) << 16);
constexpr int kCoefCr = (-10 & 0xFF) | ((-102 & 0xFF) << 8) | (112 << 16);

// The pack and horizontal-add steps work within each 128-bit half; this puts
// the 4-byte groups they leave back in order.
ORVANE_AVX2 inline __m256i remettreEnOrdre(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

ORVANE_AVX2 inline __m256i charger(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ORVANE_AVX2 inline void ecrire(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

ORVANE_AVX2 inline __m256i lumaPartiel8(const std::uint8_t* p) {
  const __m256i biaise = _mm256_xor_si256(charger(p), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_maddubs_epi16(_mm256_set1_epi32(kCoefLuma), biaise);
}

ORVANE_AVX2 inline __m256i luma32(const std::uint8_t* p) {
  const __m256i biais = _mm256_set1_epi16(kBiaisLuma);
  const __m256i a = _mm256_hadd_epi16(lumaPartiel8(p), lumaPartiel8(p + 32));
  const __m256i b = _mm256_hadd_epi16(lumaPartiel8(p + 64), lumaPartiel8(p + 96));
  return remettreEnOrdre(_mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(a, biais), 8),
                                             _mm256_srli_epi16(_mm256_add_epi16(b, biais), 8)));
}

// Four 2 x 2 blocks (eight columns of two rows): their 16-bit channel sums,
// blocks 0 and 1 in the low half, 2 and 3 in the high half.
ORVANE_AVX2 inline __m256i sommesBlocs4(const std::uint8_t* a, const std::uint8_t* b) {
  const __m256i regroupe = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                            0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i un = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(charger(a), regroupe), un),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(charger(b), regroupe), un));
}

ORVANE_AVX2 inline __m256i chromaDe(__m256i n) {
  n = _mm256_add_epi16(n, _mm256_set1_epi16(128));
  n = _mm256_add_epi16(n, _mm256_and_si256(_mm256_srai_epi16(n, 15), _mm256_set1_epi16(255)));
  return _mm256_add_epi16(_mm256_srai_epi16(n, 8), _mm256_set1_epi16(128));
}

ORVANE_AVX2 inline __m256i moyennes8(const std::uint8_t* l0, const std::uint8_t* l1) {
  return _mm256_packus_epi16(_mm256_srli_epi16(sommesBlocs4(l0, l1), 2),
                             _mm256_srli_epi16(sommesBlocs4(l0 + 32, l1 + 32), 2));
}

ORVANE_AVX2 inline void bloc32(const std::uint8_t* l0, const std::uint8_t* l1, std::uint8_t* y0,
                               std::uint8_t* y1, std::uint8_t* uv) {
  ecrire(y0, luma32(l0));
  ecrire(y1, luma32(l1));
  // Block averages as bytes, in the in-half order the packs leave.
  const __m256i m0 = moyennes8(l0, l1), m1 = moyennes8(l0 + 64, l1 + 64);
  const __m256i kb = _mm256_set1_epi32(kCoefCb), kr = _mm256_set1_epi32(kCoefCr);
  const __m256i cb =
      chromaDe(_mm256_hadd_epi16(_mm256_maddubs_epi16(m0, kb), _mm256_maddubs_epi16(m1, kb)));
  const __m256i cr =
      chromaDe(_mm256_hadd_epi16(_mm256_maddubs_epi16(m0, kr), _mm256_maddubs_epi16(m1, kr)));
  ecrire(uv, remettreEnOrdre(_mm256_or_si256(cb, _mm256_slli_epi16(cr, 8))));
}

// Eight destination pixels of a halving: (block sum + 2) >> 2, alpha 255.
ORVANE_AVX2 inline __m256i moitie8(const std::uint8_t* a, const std::uint8_t* b) {
  const __m256i deux = _mm256_set1_epi16(2);
  const __m256i s0 = _mm256_srli_epi16(_mm256_add_epi16(sommesBlocs4(a, b), deux), 2);
  const __m256i s1 = _mm256_srli_epi16(_mm256_add_epi16(sommesBlocs4(a + 32, b + 32), deux), 2);
  const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), _MM_SHUFFLE(3, 1, 2, 0));
  return _mm256_or_si256(v, _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
}

}  // namespace

ORVANE_AVX2 int paire(const std::uint8_t* l0, const std::uint8_t* l1, int largeur,
                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  const int blocs = largeur & ~31;
  for (int x = 0; x < blocs; x += 32) bloc32(l0 + 4 * x, l1 + 4 * x, y0 + x, y1 + x, uv + x);
  return blocs;
}

ORVANE_AVX2 std::uint32_t moitie(const std::uint8_t* a, const std::uint8_t* b,
                                 std::uint32_t largeur, std::uint8_t* out) {
  const std::uint32_t blocs = largeur & ~15u;
  for (std::uint32_t x = 0; x < blocs; x += 16) {
    ecrire(out + 4 * x, moitie8(a + 8 * x, b + 8 * x));
    ecrire(out + 4 * x + 32, moitie8(a + 8 * x + 64, b + 8 * x + 64));
  }
  return blocs;
}

}  // namespace agent::conversion_cpu_avx2

#else  // no x86: never chosen, nothing done

namespace agent::conversion_cpu_avx2 {
int paire(const std::uint8_t*, const std::uint8_t*, int, std::uint8_t*, std::uint8_t*,
          std::uint8_t*) {
  return 0;
}
std::uint32_t moitie(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*) {
  return 0;
}
}  // namespace agent::conversion_cpu_avx2

#endif

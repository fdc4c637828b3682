#include "video/conversion_cpu.h"

#include "video/conversion_cpu_avx2.h"

#include <algorithm>
#include <cstring>
#include <bit>
#include <numeric>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVANE_X86 1
#else
#define ORVANE_X86 0
#endif

namespace agent {

namespace {

// The horizontal row sums are 32-bit: a destination's weights add up to the
// source width, so a width above this would overflow them.
constexpr std::uint64_t kLargeurMaxReduction = 0xFFFFFFFFull / 255;

// Above this reduced total weight the vector form's 32-bit sums could overflow.
constexpr std::uint32_t kDiviseurMaxVectoriel = 8000000;

}  // namespace

void AxeReduction::preparer(std::uint32_t src, std::uint32_t dst) {
  if (src == source && dst == destination && !premier.empty()) return;
  source = src;
  destination = dst;
  premier.assign(dst, 0);
  fin.assign(dst, 0);
  decalage.assign(dst, 0);
  poids.clear();
  poids.reserve(static_cast<std::size_t>(src) + dst);
  fenetre = 0;
  const std::uint64_t s64 = src, d64 = dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const std::uint64_t g = static_cast<std::uint64_t>(i) * s64;
    premier[i] = static_cast<std::uint32_t>(g / d64);
    fin[i] = static_cast<std::uint32_t>((g + s64 - 1) / d64 + 1);
    decalage[i] = static_cast<std::uint32_t>(poids.size());
    for (std::uint64_t s = premier[i]; s < fin[i]; ++s) {
      const std::uint64_t haut = std::min(g + s64, (s + 1) * d64);
      const std::uint64_t bas = std::max(s * d64, g);
      poids.push_back(static_cast<std::uint32_t>(haut - bas));
    }
    fenetre = std::max(fenetre, fin[i] - premier[i]);
  }
  depart.assign(dst, 0);
  poidsBordes.assign(static_cast<std::size_t>(dst) * fenetre, 0);
  for (std::uint32_t i = 0; i < dst; ++i) {
    depart[i] = std::min(premier[i], src - fenetre);
    const std::uint32_t decale = premier[i] - depart[i];
    for (std::uint32_t k = 0; k < fin[i] - premier[i]; ++k)
      poidsBordes[static_cast<std::size_t>(i) * fenetre + decale + k] = poids[decalage[i] + k];
  }
}

namespace conversion_cpu_detail {

std::uint64_t inverseDe(std::uint64_t d) {
  // floor((2^64 - 1) / d) + 1 is 2^64 for d = 1, which wraps to 0: that case
  // divides by itself in diviserArrondi.
  return d <= 1 ? 0 : ~std::uint64_t{0} / d + 1;
}

Inverse16 inverse16De(std::uint32_t d) {
  // 2^l < d <= 2^(l + 1) and m = ceil(2^(16 + l) / d) < 2^16; the error of m
  // stays below one quotient step over the whole range while d <= 128.
  Inverse16 r;
  if (d < 2) return r;
  r.decalage = static_cast<std::int32_t>(std::bit_width(d - 1)) - 1;
  const std::uint64_t puissance = std::uint64_t{1} << (16 + r.decalage);
  r.multiplicateur = static_cast<std::uint16_t>((puissance + d - 1) / d);
  return r;
}

std::uint8_t diviserArrondi(std::uint64_t n, std::uint64_t moitie, std::uint64_t inverse,
                            std::uint64_t d) {
  const std::uint64_t x = n + moitie;
  if (d <= 1) return static_cast<std::uint8_t>(x);
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * inverse;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(p >> 64));
}

void reduireScalaire(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                     std::uint32_t hs, std::uint32_t ld, std::uint32_t hd, TravailReduction& t) {
  t.horizontal.preparer(ls, ld);
  t.vertical.preparer(hs, hd);
  t.image.resize(static_cast<std::size_t>(ld) * hd * 4);
  t.ligne.resize(static_cast<std::size_t>(ld) * 3);
  t.cumul.resize(static_cast<std::size_t>(ld) * 3);
  const AxeReduction& ax = t.horizontal;
  const AxeReduction& ay = t.vertical;
  const std::uint64_t d = static_cast<std::uint64_t>(ls) * hs;
  const std::uint64_t moitie = d / 2;
  const std::uint64_t inverse = inverseDe(d);
  const std::uint32_t fen = ax.fenetre;
  std::int64_t derniere = -1;
  for (std::uint32_t r = 0; r < hd; ++r) {
    std::fill(t.cumul.begin(), t.cumul.end(), 0);
    for (std::uint32_t y = ay.premier[r]; y < ay.fin[r]; ++y) {
      if (static_cast<std::int64_t>(y) != derniere) {
        const std::uint8_t* src = donnees + static_cast<std::size_t>(y) * pas;
        for (std::uint32_t x = 0; x < ld; ++x) {
          std::uint32_t b = 0, g = 0, rr = 0;
          const std::uint32_t* w = &ax.poidsBordes[static_cast<std::size_t>(x) * fen];
          const std::uint8_t* p = src + static_cast<std::size_t>(ax.depart[x]) * 4;
          for (std::uint32_t k = 0; k < fen; ++k, p += 4) {
            b += w[k] * p[0];
            g += w[k] * p[1];
            rr += w[k] * p[2];
          }
          t.ligne[3 * x] = b;
          t.ligne[3 * x + 1] = g;
          t.ligne[3 * x + 2] = rr;
        }
        derniere = y;
      }
      const std::uint64_t v = ay.poids[ay.decalage[r] + (y - ay.premier[r])];
      for (std::size_t i = 0; i < t.cumul.size(); ++i) t.cumul[i] += v * t.ligne[i];
    }
    std::uint8_t* out = &t.image[static_cast<std::size_t>(r) * ld * 4];
    for (std::uint32_t x = 0; x < ld; ++x) {
      out[4 * x] = diviserArrondi(t.cumul[3 * x], moitie, inverse, d);
      out[4 * x + 1] = diviserArrondi(t.cumul[3 * x + 1], moitie, inverse, d);
      out[4 * x + 2] = diviserArrondi(t.cumul[3 * x + 2], moitie, inverse, d);
      out[4 * x + 3] = 255;
    }
  }
}

namespace {

// Cb and Cr divide by 256 truncating toward zero, not by an arithmetic shift.
inline int diviser256VersZero(int n) { return n / 256; }

inline void blocChroma(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  const int bb = (a[0] + a[4] + b[0] + b[4]) >> 2;
  const int gg = (a[1] + a[5] + b[1] + b[5]) >> 2;
  const int rr = (a[2] + a[6] + b[2] + b[6]) >> 2;
  out[0] = static_cast<std::uint8_t>(diviser256VersZero(112 * bb - 87 * gg - 26 * rr + 128) + 128);
  out[1] = static_cast<std::uint8_t>(diviser256VersZero(112 * rr - 102 * gg - 10 * bb + 128) + 128);
}

inline std::uint8_t lumaDe(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8) + 16);
}

// The scalar formulas over columns [x0, largeur) of one row pair.
void paireScalaire(const std::uint8_t* l0, const std::uint8_t* l1, int x0, int largeur,
                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  for (int x = x0; x < largeur; ++x) {
    y0[x] = lumaDe(l0 + 4 * x);
    y1[x] = lumaDe(l1 + 4 * x);
  }
  for (int x = x0; x < largeur; x += 2) blocChroma(l0 + 4 * x, l1 + 4 * x, uv + x);
}

}  // namespace

void nv12Scalaire(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                  std::uint8_t* nv12) {
  const std::size_t w = static_cast<std::size_t>(largeur);
  std::uint8_t* chroma = nv12 + w * static_cast<std::size_t>(hauteur);
  for (int y = 0; y < hauteur; y += 2) {
    const std::uint8_t* l0 = bgra + static_cast<std::size_t>(y) * pas;
    paireScalaire(l0, l0 + pas, 0, largeur, nv12 + y * w, nv12 + (y + 1) * w,
                  chroma + (y / 2) * w);
  }
}

#if ORVANE_X86

namespace {

#define ORVANE_SSE41 __attribute__((target("sse4.1")))

// Luma with byte multiply-adds: the pixels are biased by -128 so that they can
// be the signed operand (157 does not fit a signed byte as a coefficient).
// Per pixel the two halves are 16 (B - 128) + 157 (G - 128) and 47 (R - 128),
// so their sum is the luma numerator less 220 x 128; every partial sum fits 16
// bits. Adding back 220 x 128 + 128 + 16 x 256 leaves ((n + 128) >> 8) + 16
// after the shift, and n + 4224 < 2^16.
constexpr short kBiaisLuma = 220 * 128 + 128 + 16 * 256;
constexpr int kCoefLuma = 16 | (157 << 8) | (47 << 16);
// Block averages are bytes in the unsigned operand; the chroma coefficients
// fit signed bytes. |112 B' - 87 G'| and the other pairs stay below 2^15.
constexpr int kCoefCb = 112 | ((-87 & 0xFF) << 8) | ((-26 & 0xFF) << 16);
constexpr int kCoefCr = (-10 & 0xFF) | ((-102 & 0xFF) << 8) | (112 << 16);

// Four pixels: per pixel the two 16-bit halves of the biased luma numerator.
ORVANE_SSE41 inline __m128i lumaPartiel4(const std::uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_maddubs_epi16(_mm_set1_epi32(kCoefLuma),
                           _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))));
}

// Sixteen luma bytes of one row.
ORVANE_SSE41 inline __m128i luma16(const std::uint8_t* p) {
  const __m128i biais = _mm_set1_epi16(kBiaisLuma);
  const __m128i a = _mm_hadd_epi16(lumaPartiel4(p), lumaPartiel4(p + 16));
  const __m128i b = _mm_hadd_epi16(lumaPartiel4(p + 32), lumaPartiel4(p + 48));
  return _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(a, biais), 8),
                          _mm_srli_epi16(_mm_add_epi16(b, biais), 8));
}

// Two 2 x 2 blocks (four columns of two rows): the 16-bit channel sums of each.
ORVANE_SSE41 inline __m128i sommesBlocs2(const std::uint8_t* a, const std::uint8_t* b) {
  const __m128i regroupe = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i un = _mm_set1_epi8(1);
  const __m128i va =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), regroupe);
  const __m128i vb =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), regroupe);
  return _mm_add_epi16(_mm_maddubs_epi16(va, un), _mm_maddubs_epi16(vb, un));
}

// (n + 128) / 256 + 128 with the division truncating toward zero; |n| < 2^15.
ORVANE_SSE41 inline __m128i chromaDe(__m128i n) {
  n = _mm_add_epi16(n, _mm_set1_epi16(128));
  n = _mm_add_epi16(n, _mm_and_si128(_mm_srai_epi16(n, 15), _mm_set1_epi16(255)));
  return _mm_add_epi16(_mm_srai_epi16(n, 8), _mm_set1_epi16(128));
}

// Sixteen columns of two rows: 16 luma bytes per row, 8 Cb/Cr pairs.
ORVANE_SSE41 inline void bloc16(const std::uint8_t* l0, const std::uint8_t* l1, std::uint8_t* y0,
                                std::uint8_t* y1, std::uint8_t* uv) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), luma16(l0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), luma16(l1));
  // Block averages rounded down, as bytes B' G' R' A' per block.
  const __m128i m0 = _mm_packus_epi16(_mm_srli_epi16(sommesBlocs2(l0, l1), 2),
                                      _mm_srli_epi16(sommesBlocs2(l0 + 16, l1 + 16), 2));
  const __m128i m1 = _mm_packus_epi16(_mm_srli_epi16(sommesBlocs2(l0 + 32, l1 + 32), 2),
                                      _mm_srli_epi16(sommesBlocs2(l0 + 48, l1 + 48), 2));
  const __m128i kb = _mm_set1_epi32(kCoefCb), kr = _mm_set1_epi32(kCoefCr);
  const __m128i cb =
      chromaDe(_mm_hadd_epi16(_mm_maddubs_epi16(m0, kb), _mm_maddubs_epi16(m1, kb)));
  const __m128i cr =
      chromaDe(_mm_hadd_epi16(_mm_maddubs_epi16(m0, kr), _mm_maddubs_epi16(m1, kr)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_or_si128(cb, _mm_slli_epi16(cr, 8)));
}

// `avx2`: the 256-bit form does the leading blocks (the processor has it).
// From column x0 on, a multiple of 32 (the columns before are done).
ORVANE_SSE41 void paireSse41(const std::uint8_t* l0, const std::uint8_t* l1, int largeur,
                             std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, bool avx2,
                             int x0 = 0) {
  int x = x0;
  if (avx2)
    x += conversion_cpu_avx2::paire(l0 + 4 * x0, l1 + 4 * x0, largeur - x0, y0 + x0, y1 + x0,
                                    uv + x0);
  const int blocs = largeur & ~15;
  for (; x < blocs; x += 16) bloc16(l0 + 4 * x, l1 + 4 * x, y0 + x, y1 + x, uv + x);
  paireScalaire(l0, l1, blocs, largeur, y0, y1, uv);
}

ORVANE_SSE41 void nv12Sse41(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                            std::uint8_t* nv12, bool avx2) {
  const std::size_t w = static_cast<std::size_t>(largeur);
  std::uint8_t* chroma = nv12 + w * static_cast<std::size_t>(hauteur);
  for (int y = 0; y < hauteur; y += 2) {
    const std::uint8_t* l0 = bgra + static_cast<std::size_t>(y) * pas;
    std::uint8_t* y0 = nv12 + y * w;
    paireSse41(l0, l0 + pas, largeur, y0, y0 + w, chroma + (y / 2) * w, avx2);
  }
}

std::uint32_t pgcdDe(const std::vector<std::uint32_t>& v) {
  std::uint32_t g = 0;
  for (std::uint32_t x : v) g = std::gcd(g, x);
  return g == 0 ? 1 : g;
}

// Above this reduced total weight a direct block's 16-bit sums, or the
// 16-bit reciprocal, would no longer be exact.
constexpr std::uint32_t kDiviseurMaxDirect = 128;

// The direct blocks of the two-tap case. A block is four destination
// pixels read from the 8 source pixels at its first window's start: eight
// pixel indices (each destination's two source pixels, which a dword
// permutation gathers) then 32 bytes of weights, each destination's two
// horizontal weights once per channel for a byte multiply-add. A block
// whose windows do not fit those 8 pixels, or whose load would pass the
// row's end, is left with the rest of the row to the per-pixel form.
void preparerDirect(TravailReduction& t, std::uint32_t gx) {
  PlanVectoriel& p = t.plan;
  const AxeReduction& ax = t.horizontal;
  p.blocsDirects.clear();
  p.poidsPonderes.clear();
  p.poidsVerticauxMax = 0;
  p.pixelsDirects = 0;
  const std::uint32_t sx = ax.source / gx;
  if (ax.fenetre != 2 || sx > 127 || p.diviseur > kDiviseurMaxDirect) return;
  const conversion_cpu_detail::Inverse16 inv = conversion_cpu_detail::inverse16De(p.diviseur);
  p.multiplicateur = inv.multiplicateur;
  p.decalageMultiplicateur = inv.decalage;
  const std::uint32_t* depart = ax.depart.data();
  std::uint32_t pixels = 0;
  for (std::uint32_t x = 0; x + 4 <= ax.destination; x += 4) {
    if (depart[x] + 8 > ax.source || depart[x + 3] + 1 - depart[x] > 7) break;
    pixels = x + 4;
  }
  pixels &= ~7u;
  p.blocsDirects.assign(static_cast<std::size_t>(pixels) / 4 * 64, 0);
  for (std::uint32_t x = 0; x < pixels; ++x) {
    std::uint8_t* bloc = &p.blocsDirects[static_cast<std::size_t>(x / 4) * 64];
    const std::uint32_t k = x & 3, decale = depart[x] - depart[x - k];
    bloc[8 * k] = static_cast<std::uint8_t>(decale);
    bloc[8 * k + 4] = static_cast<std::uint8_t>(decale + 1);
    // Pixels 0 and 1 of the block land in the low half, 2 and 3 in the high.
    std::uint8_t* poids = bloc + 32 + 8 * k;
    for (std::uint32_t c = 0; c < 4; ++c) {
      poids[2 * c] = static_cast<std::uint8_t>(ax.poidsBordes[2 * static_cast<std::size_t>(x)] / gx);
      poids[2 * c + 1] =
          static_cast<std::uint8_t>(ax.poidsBordes[2 * static_cast<std::size_t>(x) + 1] / gx);
    }
  }
  // A product of two weights must stay a signed byte for the multiply-add;
  // a downscale's never reaches it (each factor is below its axis's sum).
  std::uint32_t vMax = 0, hMax = 0;
  for (std::uint8_t w : p.poidsY) vMax = std::max<std::uint32_t>(vMax, w);
  for (std::uint32_t x = 0; x < 2 * pixels; ++x) hMax = std::max(hMax, ax.poidsBordes[x] / gx);
  if (pixels == 0 || vMax * hMax > 127) {
    p.blocsDirects.clear();
    return;
  }
  const std::size_t pasTable = static_cast<std::size_t>(pixels) * 8;
  p.poidsPonderes.assign(pasTable * vMax, 0);
  for (std::uint32_t v = 1; v <= vMax; ++v) {
    std::uint8_t* table = &p.poidsPonderes[pasTable * (v - 1)];
    for (std::size_t b = 0; b < pixels / 4; ++b)
      for (std::size_t k = 0; k < 32; ++k)
        table[32 * b + k] = static_cast<std::uint8_t>(p.blocsDirects[64 * b + 32 + k] * v);
  }
  p.poidsVerticauxMax = vMax;
  p.pixelsDirects = pixels;
}

// Scaling the reduced weights by their common factor leaves every exact
// average, so its half-up rounding, unchanged; small weights let the vertical
// pass run on bytes (maddubs) and the horizontal pass on 16-bit pairs (madd).
bool preparerPlan(TravailReduction& t) {
  PlanVectoriel& p = t.plan;
  const AxeReduction& ax = t.horizontal;
  const AxeReduction& ay = t.vertical;
  if (p.sourceX == ax.source && p.destinationX == ax.destination && p.sourceY == ay.source &&
      p.destinationY == ay.destination && !p.poidsY.empty())
    return p.utilisable;
  p.sourceX = ax.source;
  p.destinationX = ax.destination;
  p.sourceY = ay.source;
  p.destinationY = ay.destination;
  p.utilisable = false;
  p.poidsX.clear();
  p.poidsY.clear();
  p.blocsDirects.clear();
  p.pixelsDirects = 0;
  const std::uint32_t gx = pgcdDe(ax.poids), gy = pgcdDe(ay.poids);
  const std::uint64_t sx = ax.source / gx, sy = ay.source / gy;
  p.poidsY.resize(ay.poids.size());
  if (sy > 127 || sx > 32767 || sx * sy > kDiviseurMaxVectoriel) return false;
  for (std::size_t i = 0; i < ay.poids.size(); ++i)
    p.poidsY[i] = static_cast<std::uint8_t>(ay.poids[i] / gy);
  p.diviseur = static_cast<std::uint32_t>(sx * sy);
  p.decalageDivision = -1;
  if ((p.diviseur & (p.diviseur - 1)) == 0)
    p.decalageDivision = std::countr_zero(p.diviseur);
  p.inverse = 1.0f / static_cast<float>(p.diviseur);
  p.paires = (ax.fenetre + 1) / 2;
  p.poidsX.assign(static_cast<std::size_t>(ax.destination) * p.paires * 8, 0);
  for (std::uint32_t x = 0; x < ax.destination; ++x) {
    for (std::uint32_t k = 0; k < ax.fenetre; ++k) {
      const auto w = static_cast<std::int16_t>(
          ax.poidsBordes[static_cast<std::size_t>(x) * ax.fenetre + k] / gx);
      std::int16_t* q = &p.poidsX[(static_cast<std::size_t>(x) * p.paires + k / 2) * 8];
      for (int c = 0; c < 4; ++c) q[2 * c + (k & 1)] = w;
    }
  }
  preparerDirect(t, gx);
  p.utilisable = true;
  return true;
}

// Vertical pass of destination row r: per source channel, the reduced
// weighted sum of the rows the destination row covers.
ORVANE_SSE41 void colonnesSse41(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                                std::uint32_t r, TravailReduction& t) {
  const AxeReduction& ay = t.vertical;
  std::uint16_t* col = t.plan.colonnes.data();
  const std::size_t octets = static_cast<std::size_t>(ls) * 4;
  const std::size_t vect = octets & ~std::size_t{15};
  const std::uint32_t n = ay.fin[r] - ay.premier[r];
  const std::uint8_t* wy = &t.plan.poidsY[ay.decalage[r]];
  for (std::uint32_t j = 0; j < n; j += 2) {
    const std::uint8_t* a = donnees + static_cast<std::size_t>(ay.premier[r] + j) * pas;
    const std::uint8_t* b = j + 1 < n ? a + pas : a;
    const int wa = wy[j], wb = j + 1 < n ? wy[j + 1] : 0;
    const __m128i coef = _mm_set1_epi16(static_cast<short>(wa | (wb << 8)));
    const bool premier = j == 0;
    for (std::size_t i = 0; i < vect; i += 16) {
      // The source comes from memory once per frame; ask for it ahead.
      if ((i & 63) == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(a + i + 1024), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + i + 1024), _MM_HINT_T0);
      }
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      __m128i lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(va, vb), coef);
      __m128i hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(va, vb), coef);
      __m128i* c = reinterpret_cast<__m128i*>(col + i);
      if (!premier) {
        lo = _mm_add_epi16(lo, _mm_loadu_si128(c));
        hi = _mm_add_epi16(hi, _mm_loadu_si128(c + 1));
      }
      _mm_storeu_si128(c, lo);
      _mm_storeu_si128(c + 1, hi);
    }
    for (std::size_t i = vect; i < octets; ++i) {
      const auto v = static_cast<std::uint16_t>(wa * a[i] + wb * b[i]);
      col[i] = premier ? v : static_cast<std::uint16_t>(col[i] + v);
    }
  }
}

// One destination pixel: the weighted window of vertical sums, divided.
// Exact: the sums stay below 2^31 (see preparerPlan).
// kPaires > 0 fixes the window at compile time (the usual 2-tap case).
template <bool kDecalage, std::uint32_t kPaires>
ORVANE_SSE41 inline __m128i pixelSse41(const std::uint16_t* col, const std::int16_t* w,
                                       std::uint32_t paires, __m128i moitie, __m128i decalage,
                                       __m128i d, __m128i dMoinsUn, __m128 inverse) {
  const __m128i entrelace =
      _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  __m128i s = _mm_setzero_si128();
  if constexpr (kPaires > 0) paires = kPaires;
  for (std::uint32_t k = 0; k < paires; ++k, col += 8, w += 8) {
    const __m128i v =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col)), entrelace);
    s = _mm_add_epi32(s, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
  }
  s = _mm_add_epi32(s, moitie);
  if constexpr (kDecalage) {
    (void)d;
    (void)dMoinsUn;
    (void)inverse;
    return _mm_srl_epi32(s, decalage);
  } else {
    (void)decalage;
    __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(s), inverse));
    // The estimate is within one of the quotient; the remainder settles it.
    const __m128i reste = _mm_sub_epi32(s, _mm_mullo_epi32(q, d));
    q = _mm_sub_epi32(q, _mm_cmpgt_epi32(reste, dMoinsUn));
    return _mm_add_epi32(q, _mm_cmplt_epi32(reste, _mm_setzero_si128()));
  }
}

template <bool kDecalage, std::uint32_t kPaires>
// From destination pixel x0 on (the columns before are done).
ORVANE_SSE41 void ligneSse41(const TravailReduction& t, std::uint32_t ld, std::uint8_t* out,
                             std::uint32_t x0 = 0) {
  const PlanVectoriel& p = t.plan;
  const std::uint16_t* col = p.colonnes.data();
  const std::int16_t* poids = p.poidsX.data();
  const std::uint32_t* depart = t.horizontal.depart.data();
  const std::uint32_t paires = p.paires;
  const __m128i moitie = _mm_set1_epi32(static_cast<int>(p.diviseur / 2));
  const __m128i decalage = _mm_cvtsi32_si128(p.decalageDivision < 0 ? 0 : p.decalageDivision);
  const __m128i d = _mm_set1_epi32(static_cast<int>(p.diviseur));
  const __m128i dMoinsUn = _mm_set1_epi32(static_cast<int>(p.diviseur) - 1);
  const __m128 inverse = _mm_set1_ps(p.inverse);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const std::size_t pasPoids = static_cast<std::size_t>(paires) * 8;
  std::uint32_t x = x0;
  for (; x + 2 <= ld; x += 2) {
    const __m128i q0 = pixelSse41<kDecalage, kPaires>(col + static_cast<std::size_t>(depart[x]) * 4,
                                             poids + x * pasPoids, paires, moitie, decalage, d,
                                             dMoinsUn, inverse);
    const __m128i q1 = pixelSse41<kDecalage, kPaires>(col + static_cast<std::size_t>(depart[x + 1]) * 4,
                                             poids + (x + 1) * pasPoids, paires, moitie, decalage,
                                             d, dMoinsUn, inverse);
    const __m128i o =
        _mm_or_si128(_mm_packus_epi16(_mm_packus_epi32(q0, q1), _mm_setzero_si128()), alpha);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), o);
  }
  if (x < ld) {
    const __m128i q = pixelSse41<kDecalage, kPaires>(col + static_cast<std::size_t>(depart[x]) * 4,
                                            poids + x * pasPoids, paires, moitie, decalage, d,
                                            dMoinsUn, inverse);
    const __m128i o =
        _mm_or_si128(_mm_packus_epi16(_mm_packus_epi32(q, q), _mm_setzero_si128()), alpha);
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(o));
    std::memcpy(out + 4 * x, &v, 4);
  }
}

// Two-tap windows on both axes (every common downscale between 1x and 2x
// and exactly 2x): both passes per destination pixel, from the source rows
// straight to the result, with no row of vertical sums in between.
// From destination pixel x0 on (the columns before are done).
template <bool kDecalage>
ORVANE_SSE41 void ligneDeuxFoisDeux(const std::uint8_t* a, const std::uint8_t* b, int wa, int wb,
                                    const TravailReduction& t, std::uint32_t ld,
                                    std::uint8_t* out, std::uint32_t x0 = 0) {
  const PlanVectoriel& p = t.plan;
  const std::int16_t* poids = p.poidsX.data();
  const std::uint32_t* depart = t.horizontal.depart.data();
  const __m128i coef = _mm_set1_epi16(static_cast<short>(wa | (wb << 8)));
  const __m128i entrelace =
      _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i moitie = _mm_set1_epi32(static_cast<int>(p.diviseur / 2));
  const __m128i decalage = _mm_cvtsi32_si128(p.decalageDivision < 0 ? 0 : p.decalageDivision);
  const __m128i d = _mm_set1_epi32(static_cast<int>(p.diviseur));
  const __m128i dMoinsUn = _mm_set1_epi32(static_cast<int>(p.diviseur) - 1);
  const __m128 inverse = _mm_set1_ps(p.inverse);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  auto pixel = [&](std::uint32_t x) __attribute__((target("sse4.1"))) {
    const std::size_t o = static_cast<std::size_t>(depart[x]) * 4;
    const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + o));
    const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + o));
    const __m128i v = _mm_shuffle_epi8(_mm_maddubs_epi16(_mm_unpacklo_epi8(va, vb), coef), entrelace);
    __m128i s = _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(poids + x * 8)));
    s = _mm_add_epi32(s, moitie);
    if constexpr (kDecalage) {
      return _mm_srl_epi32(s, decalage);
    } else {
      __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(s), inverse));
      const __m128i reste = _mm_sub_epi32(s, _mm_mullo_epi32(q, d));
      q = _mm_sub_epi32(q, _mm_cmpgt_epi32(reste, dMoinsUn));
      return _mm_add_epi32(q, _mm_cmplt_epi32(reste, _mm_setzero_si128()));
    }
  };
  std::uint32_t x = x0;
  for (; x + 2 <= ld; x += 2) {
    const __m128i o =
        _mm_or_si128(_mm_packus_epi16(_mm_packus_epi32(pixel(x), pixel(x + 1)), _mm_setzero_si128()),
                     alpha);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), o);
  }
  if (x < ld) {
    const __m128i q = pixel(x);
    const __m128i o = _mm_or_si128(_mm_packus_epi16(_mm_packus_epi32(q, q), _mm_setzero_si128()), alpha);
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(o));
    std::memcpy(out + 4 * x, &v, 4);
  }
}

// An exact halving on both axes (a 4K desktop sent at 1080p): every weight
// is 1, so each destination pixel is its 2 x 2 block's sum, plus 2, over 4.
ORVANE_SSE41 void ligneMoitie(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t ld,
                              std::uint8_t* out, bool avx2) {
  std::uint32_t x = avx2 ? conversion_cpu_avx2::moitie(a, b, ld, out) : 0;
  const __m128i deux = _mm_set1_epi16(2);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 4 <= ld; x += 4) {
    const __m128i s0 = _mm_srli_epi16(_mm_add_epi16(sommesBlocs2(a + 8 * x, b + 8 * x), deux), 2);
    const __m128i s1 =
        _mm_srli_epi16(_mm_add_epi16(sommesBlocs2(a + 8 * x + 16, b + 8 * x + 16), deux), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                     _mm_or_si128(_mm_packus_epi16(s0, s1), alpha));
  }
  for (; x < ld; ++x) {
    const std::uint8_t* p = a + 8 * static_cast<std::size_t>(x);
    const std::uint8_t* q = b + 8 * static_cast<std::size_t>(x);
    for (int c = 0; c < 3; ++c)
      out[4 * x + c] = static_cast<std::uint8_t>((p[c] + p[c + 4] + q[c] + q[c + 4] + 2) >> 2);
    out[4 * x + 3] = 255;
  }
}

// Columns [x0, ld) of a two-tap row by the per-pixel form.
ORVANE_SSE41 void ligneFinSse41(const conversion_cpu_avx2::LigneDirecte& l,
                                const TravailReduction& t, std::uint32_t ld, std::uint8_t* out,
                                std::uint32_t x0) {
  if (t.plan.decalageDivision >= 0)
    ligneDeuxFoisDeux<true>(l.a, l.b, l.wa, l.wb, t, ld, out, x0);
  else
    ligneDeuxFoisDeux<false>(l.a, l.b, l.wa, l.wb, t, ld, out, x0);
}

// The first, second and last source rows of destination rows [r, r + n),
// to be fetched ahead; the last rows when r is past the end.
conversion_cpu_avx2::LignesSuivantes lignesSuivantes(const std::uint8_t* donnees,
                                                     std::size_t pas, const AxeReduction& ay,
                                                     std::uint32_t r, std::uint32_t n) {
  const std::uint32_t dernier = std::min(r + n, ay.destination) - 1;
  const std::uint32_t premiere = ay.premier[std::min(r, dernier)];
  const std::uint32_t fin = ay.fin[dernier] - 1;
  return {donnees + static_cast<std::size_t>(premiere) * pas,
          donnees + static_cast<std::size_t>(std::min(premiere + 1, fin)) * pas,
          donnees + static_cast<std::size_t>(fin) * pas};
}

// The source rows and vertical weights of destination row r, when the
// two-tap form applies to it.
bool sourcesDirectes(const std::uint8_t* donnees, std::size_t pas, const TravailReduction& t,
                     std::uint32_t r, conversion_cpu_avx2::LigneDirecte& ligne) {
  const AxeReduction& ay = t.vertical;
  const std::uint32_t n = ay.fin[r] - ay.premier[r];
  if (t.horizontal.fenetre != 2 || n > 2) return false;
  const std::uint8_t* wy = &t.plan.poidsY[ay.decalage[r]];
  ligne.a = donnees + static_cast<std::size_t>(ay.premier[r]) * pas;
  ligne.b = n == 2 ? ligne.a + pas : ligne.a;
  ligne.wa = wy[0];
  ligne.wb = n == 2 ? wy[1] : 0;
  return true;
}

ORVANE_SSE41 void ligneReduiteSse41(const std::uint8_t* donnees, std::size_t pas,
                                    std::uint32_t ls, std::uint32_t ld, std::uint32_t r,
                                    TravailReduction& t, std::uint8_t* out, bool avx2) {
  const bool decalage = t.plan.decalageDivision >= 0;
  const AxeReduction& ay = t.vertical;
  if (ls == 2 * ld && ay.source == 2 * ay.destination) {
    const std::uint8_t* a = donnees + static_cast<std::size_t>(2 * r) * pas;
    ligneMoitie(a, a + pas, ld, out, avx2);
    return;
  }
  conversion_cpu_avx2::LigneDirecte l{};
  if (sourcesDirectes(donnees, pas, t, r, l)) {
    std::uint32_t x0 = 0;
    if (avx2) {
      x0 = conversion_cpu_avx2::ligneDirecte(l, lignesSuivantes(donnees, pas, ay, r + 1, 1),
                                             t.plan, t.horizontal.depart.data(), out);
      if (x0 == 0) {
        conversion_cpu_avx2::colonnesDeuxLignes(l.a, l.b, l.wa, l.wb,
                                                static_cast<std::size_t>(ls) * 4,
                                                t.plan.colonnes.data());
        x0 = conversion_cpu_avx2::lignePaire(t.plan, t.horizontal.depart.data(), ld, out);
        if (decalage)
          ligneSse41<true, 1>(t, ld, out, x0);
        else
          ligneSse41<false, 1>(t, ld, out, x0);
        return;
      }
    }
    ligneFinSse41(l, t, ld, out, x0);
    return;
  }
  colonnesSse41(donnees, pas, ls, r, t);
  if (t.plan.paires == 1) {
    const std::uint32_t x0 =
        avx2 ? conversion_cpu_avx2::lignePaire(t.plan, t.horizontal.depart.data(), ld, out) : 0;
    if (decalage)
      ligneSse41<true, 1>(t, ld, out, x0);
    else
      ligneSse41<false, 1>(t, ld, out, x0);
  } else if (decalage) {
    ligneSse41<true, 0>(t, ld, out);
  } else {
    ligneSse41<false, 0>(t, ld, out);
  }
}

ORVANE_SSE41 void lignesSse41(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                              std::uint32_t ld, std::uint32_t hd, TravailReduction& t, bool avx2) {
  for (std::uint32_t r = 0; r < hd; ++r)
    ligneReduiteSse41(donnees, pas, ls, ld, r, t, &t.image[static_cast<std::size_t>(r) * ld * 4],
                      avx2);
}

// Two scaled rows at a time, converted while they are still in cache: the
// scaled image never goes out to memory.
ORVANE_SSE41 void reduireEtConvertirSse41(const std::uint8_t* donnees, std::size_t pas,
                                          std::uint32_t ls, std::uint32_t ld, std::uint32_t hd,
                                          TravailReduction& t, std::uint8_t* nv12, bool avx2) {
  const std::size_t ligne = static_cast<std::size_t>(ld) * 4;
  std::uint8_t* a = t.image.data();
  std::uint8_t* b = a + ligne;
  std::uint8_t* chroma = nv12 + static_cast<std::size_t>(ld) * hd;
  const bool moitie = ls == 2 * ld && t.vertical.source == 2 * t.vertical.destination;
  const bool direct = avx2 && !moitie && t.plan.pixelsDirects >= 32;
  for (std::uint32_t r = 0; r < hd; r += 2) {
    std::uint8_t* y0 = nv12 + static_cast<std::size_t>(r) * ld;
    std::uint8_t* uv = chroma + static_cast<std::size_t>(r / 2) * ld;
    conversion_cpu_avx2::LigneDirecte l0{}, l1{};
    if (direct && sourcesDirectes(donnees, pas, t, r, l0) &&
        sourcesDirectes(donnees, pas, t, r + 1, l1)) {
      // The leading columns straight to NV12, the rest as below. The source
      // rows of the row pair after next are fetched meanwhile: one pair ahead
      // is too close for a cold source.
      const std::uint32_t x0 = conversion_cpu_avx2::paireDirecte(
          l0, l1, lignesSuivantes(donnees, pas, t.vertical, r + 4, 2), t.plan,
          t.horizontal.depart.data(), y0, y0 + ld, uv);
      if (x0 < ld) {
        ligneFinSse41(l0, t, ld, a, x0);
        ligneFinSse41(l1, t, ld, b, x0);
        paireSse41(a, b, static_cast<int>(ld), y0, y0 + ld, uv, avx2, static_cast<int>(x0));
      }
      continue;
    }
    ligneReduiteSse41(donnees, pas, ls, ld, r, t, a, avx2);
    ligneReduiteSse41(donnees, pas, ls, ld, r + 1, t, b, avx2);
    paireSse41(a, b, static_cast<int>(ld), y0, y0 + ld, uv, avx2);
  }
}

}  // namespace

NiveauVectoriel niveauMachine() {
  static const NiveauVectoriel niveau = [] {
    __builtin_cpu_init();
    // The AVX2 check also covers the system saving the 256-bit registers.
    if (__builtin_cpu_supports("avx2") != 0) return NiveauVectoriel::avx2;
    if (__builtin_cpu_supports("sse4.1") != 0) return NiveauVectoriel::sse41;
    return NiveauVectoriel::scalaire;
  }();
  return niveau;
}

void nv12Vectoriel(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                   std::uint8_t* nv12, NiveauVectoriel niveau) {
  niveau = std::min(niveau, niveauMachine());
  if (niveau >= NiveauVectoriel::sse41) {
    nv12Sse41(bgra, pas, largeur, hauteur, nv12, niveau == NiveauVectoriel::avx2);
  } else {
    nv12Scalaire(bgra, pas, largeur, hauteur, nv12);
  }
}

bool reduireVectoriel(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                      std::uint32_t hs, std::uint32_t ld, std::uint32_t hd, TravailReduction& t,
                      NiveauVectoriel niveau) {
  niveau = std::min(niveau, niveauMachine());
  if (niveau < NiveauVectoriel::sse41) return false;
  t.horizontal.preparer(ls, ld);
  t.vertical.preparer(hs, hd);
  if (!preparerPlan(t)) return false;
  t.image.resize(static_cast<std::size_t>(ld) * hd * 4);
  // Two spare pixels: the last weight pair of a window may start at the row's
  // end, with a zero weight.
  t.plan.colonnes.resize((static_cast<std::size_t>(ls) + 2) * 4);
  lignesSse41(donnees, pas, ls, ld, hd, t, niveau == NiveauVectoriel::avx2);
  return true;
}

bool reduireEtConvertirVectoriel(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                                 std::uint32_t hs, std::uint32_t ld, std::uint32_t hd,
                                 TravailReduction& t, std::uint8_t* nv12, NiveauVectoriel niveau) {
  niveau = std::min(niveau, niveauMachine());
  if (niveau < NiveauVectoriel::sse41 || (ld & 1) != 0 || (hd & 1) != 0) return false;
  t.horizontal.preparer(ls, ld);
  t.vertical.preparer(hs, hd);
  if (!preparerPlan(t)) return false;
  t.image.resize(static_cast<std::size_t>(ld) * 2 * 4);
  t.plan.colonnes.resize((static_cast<std::size_t>(ls) + 2) * 4);
  reduireEtConvertirSse41(donnees, pas, ls, ld, hd, t, nv12, niveau == NiveauVectoriel::avx2);
  return true;
}

#else  // no x86 vector form

NiveauVectoriel niveauMachine() { return NiveauVectoriel::scalaire; }

void nv12Vectoriel(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                   std::uint8_t* nv12, NiveauVectoriel) {
  nv12Scalaire(bgra, pas, largeur, hauteur, nv12);
}

bool reduireVectoriel(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint32_t, TravailReduction&, NiveauVectoriel) {
  return false;
}

bool reduireEtConvertirVectoriel(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t, std::uint32_t, TravailReduction&, std::uint8_t*,
                                 NiveauVectoriel) {
  return false;
}

#endif

bool vectorielDisponible() { return niveauMachine() >= NiveauVectoriel::sse41; }

}  // namespace conversion_cpu_detail

bool reduireBgra(const std::uint8_t* donnees, std::size_t pas, int largeurSource,
                 int hauteurSource, int largeurDestination, int hauteurDestination,
                 TravailReduction& travail) {
  if (donnees == nullptr || largeurSource <= 0 || hauteurSource <= 0 ||
      largeurDestination <= 0 || hauteurDestination <= 0)
    return false;
  const auto ls = static_cast<std::uint32_t>(largeurSource);
  const auto hs = static_cast<std::uint32_t>(hauteurSource);
  const auto ld = static_cast<std::uint32_t>(largeurDestination);
  const auto hd = static_cast<std::uint32_t>(hauteurDestination);
  if (static_cast<std::uint64_t>(ls) * hs > kPixelsMaxSurProcesseur ||
      static_cast<std::uint64_t>(ld) * hd > kPixelsMaxSurProcesseur || ls > kLargeurMaxReduction ||
      pas < static_cast<std::size_t>(ls) * 4)
    return false;
  if (!conversion_cpu_detail::reduireVectoriel(donnees, pas, ls, hs, ld, hd, travail))
    conversion_cpu_detail::reduireScalaire(donnees, pas, ls, hs, ld, hd, travail);
  return true;
}

void convertirBgraVersNv12(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                           std::uint8_t* nv12) {
  conversion_cpu_detail::nv12Vectoriel(bgra, pas, largeur, hauteur, nv12);
}

std::size_t tailleNv12(TailleImage encodee) {
  const std::int64_t w = encodee.largeur & ~1, h = encodee.hauteur & ~1;
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w * h) > kPixelsMaxSurProcesseur) return 0;
  return static_cast<std::size_t>(w * h * 3 / 2);
}

bool preparerNv12SurProcesseur(const std::uint8_t* donnees, std::size_t pas, int largeur,
                               int hauteur, TailleImage encodee, TravailReduction& travail,
                               std::uint8_t* sortie, std::size_t capacite) {
  const std::size_t taille = tailleNv12(encodee);
  if (donnees == nullptr || sortie == nullptr || taille == 0 || capacite < taille) return false;
  if (largeur <= 0 || hauteur <= 0 ||
      static_cast<std::uint64_t>(largeur) * static_cast<std::uint64_t>(hauteur) >
          kPixelsMaxSurProcesseur ||
      pas < static_cast<std::size_t>(largeur) * 4)
    return false;
  const int w = encodee.largeur & ~1, h = encodee.hauteur & ~1;
  if (largeur == w && hauteur == h) {
    convertirBgraVersNv12(donnees, pas, w, h, sortie);
    return true;
  }
  if (largeur > static_cast<int>(kLargeurMaxReduction)) return false;
  if (conversion_cpu_detail::reduireEtConvertirVectoriel(
          donnees, pas, static_cast<std::uint32_t>(largeur), static_cast<std::uint32_t>(hauteur),
          static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), travail, sortie))
    return true;
  if (!reduireBgra(donnees, pas, largeur, hauteur, w, h, travail)) return false;
  convertirBgraVersNv12(travail.image.data(), static_cast<std::size_t>(w) * 4, w, h, sortie);
  return true;
}

}  // namespace agent

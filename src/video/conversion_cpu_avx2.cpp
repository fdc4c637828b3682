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

// Two destination pixels, x in the low half and x + 1 in the high half: the
// weighted pair of vertical sums per channel, divided as in the 128-bit form
// (a shift, or a float estimate within one that the remainder settles).
template <bool kDecalage>
ORVANE_AVX2 inline __m256i deuxPixels(const std::uint16_t* c0, const std::uint16_t* c1,
                                      const std::int16_t* w, __m256i moitie, __m128i decalage,
                                      __m256i d, __m256i dMoinsUn, __m256 inverse) {
  const __m256i entrelace = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                             0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c0))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1)), 1);
  __m256i s = _mm256_madd_epi16(_mm256_shuffle_epi8(v, entrelace),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
  s = _mm256_add_epi32(s, moitie);
  if constexpr (kDecalage) {
    (void)d;
    (void)dMoinsUn;
    (void)inverse;
    return _mm256_srl_epi32(s, decalage);
  } else {
    (void)decalage;
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(s), inverse));
    const __m256i reste = _mm256_sub_epi32(s, _mm256_mullo_epi32(q, d));
    q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(reste, dMoinsUn));
    return _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), reste));
  }
}

template <bool kDecalage>
ORVANE_AVX2 std::uint32_t lignePaireDe(const PlanVectoriel& p, const std::uint32_t* depart,
                                       std::uint32_t ld, std::uint8_t* out) {
  const std::uint16_t* col = p.colonnes.data();
  const std::int16_t* poids = p.poidsX.data();
  const __m256i moitie = _mm256_set1_epi32(static_cast<int>(p.diviseur / 2));
  const __m128i decalage = _mm_cvtsi32_si128(p.decalageDivision < 0 ? 0 : p.decalageDivision);
  const __m256i d = _mm256_set1_epi32(static_cast<int>(p.diviseur));
  const __m256i dMoinsUn = _mm256_set1_epi32(static_cast<int>(p.diviseur) - 1);
  const __m256 inverse = _mm256_set1_ps(p.inverse);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const std::uint32_t blocs = ld & ~7u;
  auto deux = [&](std::uint32_t x) __attribute__((target("avx2"))) {
    return deuxPixels<kDecalage>(col + static_cast<std::size_t>(depart[x]) * 4,
                                 col + static_cast<std::size_t>(depart[x + 1]) * 4,
                                 poids + static_cast<std::size_t>(x) * 8, moitie, decalage, d,
                                 dMoinsUn, inverse);
  };
  for (std::uint32_t x = 0; x < blocs; x += 8) {
    // Pixels x, x + 2, x + 4, x + 6 end in the low half, the odd ones in the
    // high half; the final permutation interleaves them.
    const __m256i a = _mm256_packus_epi32(deux(x), deux(x + 2));
    const __m256i b = _mm256_packus_epi32(deux(x + 4), deux(x + 6));
    ecrire(out + 4 * static_cast<std::size_t>(x),
           _mm256_or_si256(remettreEnOrdre(_mm256_packus_epi16(a, b)), alpha));
  }
  return blocs;
}

// The direct blocks' arithmetic. Every sum fits 16 bits (see
// preparerDirect): a pixel's horizontal pair is at most 127 x 255 and the
// whole weighted block at most 128 x 255 plus half of 128, so a row's
// multiply-add by pre-weighted bytes never saturates either.
template <bool kDecalage>
struct Direct {
  __m256i moitie, multiplicateur, alpha, parCanal;
  __m128i decalage;

  ORVANE_AVX2 explicit Direct(const PlanVectoriel& p)
      : moitie(_mm256_set1_epi16(static_cast<short>(p.diviseur / 2))),
        multiplicateur(_mm256_set1_epi16(static_cast<short>(p.multiplicateur))),
        alpha(_mm256_set1_epi32(static_cast<int>(0xFF000000u))),
        // After the gather each half holds two destinations' source pairs;
        // this puts each channel's two bytes side by side.
        parCanal(_mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1,
                                  5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15)),
        decalage(_mm_cvtsi32_si128(kDecalage ? p.decalageDivision : p.decalageMultiplicateur)) {}

  // The horizontal pairs of a block's four destinations from one source row
  // (`o` is its first window's byte offset): x and x + 1 in the low half,
  // x + 2 and x + 3 in the high half, 16-bit per channel.
  ORVANE_AVX2 __m256i horizontal(const std::uint8_t* ligne, std::size_t o, __m256i indices,
                                 __m256i poids) const {
    return _mm256_maddubs_epi16(rassembler(ligne, o, indices), poids);
  }

  // The source bytes of those pairs, each channel's two side by side.
  ORVANE_AVX2 __m256i rassembler(const std::uint8_t* ligne, std::size_t o,
                                 __m256i indices) const {
    return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(charger(ligne + o), indices),
                               parCanal);
  }

  ORVANE_AVX2 __m256i diviser(__m256i s) const {
    s = _mm256_add_epi16(s, moitie);
    if constexpr (kDecalage) return _mm256_srl_epi16(s, decalage);
    return _mm256_srl_epi16(_mm256_mulhi_epu16(s, multiplicateur), decalage);
  }

  // Two blocks' divided sums to eight BGRA pixels in order. They leave the
  // pack as x, x + 1, x + 4, x + 5 | x + 2, x + 3, x + 6, x + 7: the 64-bit
  // permutation puts them back.
  ORVANE_AVX2 __m256i pixels(__m256i q0, __m256i q1) const {
    return _mm256_or_si256(pixelsSansAlpha(q0, q1), alpha);
  }

  // The same with whatever the source's alpha gave: the NV12 conversion
  // weighs alpha by 0.
  ORVANE_AVX2 __m256i pixelsSansAlpha(__m256i q0, __m256i q1) const {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(q0, q1), _MM_SHUFFLE(3, 1, 2, 0));
  }
};

// One destination row's source rows and their vertical weights.
struct Source {
  const std::uint8_t* a;
  const std::uint8_t* b;  // not read when wb is 0
  __m256i wa, wb;
  bool deux;
};

ORVANE_AVX2 inline Source sourceDe(const LigneDirecte& l) {
  return {l.a, l.b, _mm256_set1_epi16(static_cast<short>(l.wa)),
          _mm256_set1_epi16(static_cast<short>(l.wb)), l.wb != 0};
}

template <bool kDecalage>
ORVANE_AVX2 std::uint32_t ligneDirecteDe(const LigneDirecte& l, const LignesSuivantes& suivantes,
                                         const PlanVectoriel& p, const std::uint32_t* depart,
                                         std::uint8_t* out) {
  const Direct<kDecalage> d(p);
  const Source s = sourceDe(l);
  const std::uint8_t* blocs = p.blocsDirects.data();
  const std::uint32_t fin = p.pixelsDirects;
  for (std::uint32_t x = 0; x < fin; x += 8, blocs += 128) {
    const std::size_t o0 = static_cast<std::size_t>(depart[x]) * 4;
    const std::size_t o1 = static_cast<std::size_t>(depart[x + 4]) * 4;
    // The source comes from memory once per frame: the next row's source
    // rows are asked for while this one is reduced.
    _mm_prefetch(reinterpret_cast<const char*>(suivantes.premiere + o0), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(suivantes.seconde + o0), _MM_HINT_T0);
    const __m256i i0 = charger(blocs), w0 = charger(blocs + 32);
    const __m256i i1 = charger(blocs + 64), w1 = charger(blocs + 96);
    __m256i s0 = _mm256_mullo_epi16(d.horizontal(s.a, o0, i0, w0), s.wa);
    __m256i s1 = _mm256_mullo_epi16(d.horizontal(s.a, o1, i1, w1), s.wa);
    if (s.deux) {
      s0 = _mm256_add_epi16(s0, _mm256_mullo_epi16(d.horizontal(s.b, o0, i0, w0), s.wb));
      s1 = _mm256_add_epi16(s1, _mm256_mullo_epi16(d.horizontal(s.b, o1, i1, w1), s.wb));
    }
    ecrire(out + 4 * static_cast<std::size_t>(x), d.pixels(d.diviser(s0), d.diviser(s1)));
  }
  return fin;
}

// Both rows of an NV12 row pair, 32 columns at a time: the scaled pixels of
// a block go through 256 bytes on the stack into the conversion, and a
// source row both destination rows read is gathered once. Each source row's
// share is a byte multiply-add by the horizontal weights already multiplied
// by its vertical weight (PlanVectoriel::poidsPonderes): no 16-bit multiply.
// kForme fixes at compile time the row pairs every downscale between 1x and
// 2x has (each row reads two source rows; in deuxEtDeuxPartagee the second
// row's first source row is the first row's second), so that the usual case
// carries no branch.
enum class Forme { quelconque, deuxEtDeux, deuxEtDeuxPartagee };

// One destination row's source rows and the weight tables of their vertical
// weights (`b` and `tb` are not read when the row has one source row).
struct SourcePonderee {
  const std::uint8_t* a;
  const std::uint8_t* b;
  const std::uint8_t* ta;
  const std::uint8_t* tb;
  bool deux;
};

template <bool kDecalage, Forme kForme>
ORVANE_AVX2 std::uint32_t paireDirecteDe(const SourcePonderee& s0, const SourcePonderee& s1,
                                         const LignesSuivantes& suivantes,
                                         const PlanVectoriel& p, const std::uint32_t* depart,
                                         std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  const Direct<kDecalage> d(p);
  constexpr bool kDeux = kForme != Forme::quelconque;
  const bool deux0 = kDeux || s0.deux, deux1 = kDeux || s1.deux;
  const bool partage = kForme == Forme::quelconque ? s0.deux && s0.b == s1.a
                                                   : kForme == Forme::deuxEtDeuxPartagee;
  alignas(32) std::uint8_t bgra[2][128];
  const std::uint8_t* blocs = p.blocsDirects.data();
  const std::uint32_t fin = p.pixelsDirects & ~31u;
  std::size_t t = 0;  // the current blocks' offset in each weight table
  for (std::uint32_t x = 0; x < fin; x += 32) {
    for (std::uint32_t g = 0; g < 32; g += 8, blocs += 128, t += 64) {
      const std::size_t o0 = static_cast<std::size_t>(depart[x + g]) * 4;
      const std::size_t o1 = static_cast<std::size_t>(depart[x + g + 4]) * 4;
      _mm_prefetch(reinterpret_cast<const char*>(suivantes.premiere + o0), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(suivantes.seconde + o0), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(suivantes.troisieme + o0), _MM_HINT_T0);
      const __m256i i0 = charger(blocs), i1 = charger(blocs + 64);
      __m256i b0 = _mm256_setzero_si256(), b1 = _mm256_setzero_si256();
      __m256i r0 = _mm256_maddubs_epi16(d.rassembler(s0.a, o0, i0), charger(s0.ta + t));
      __m256i r1 = _mm256_maddubs_epi16(d.rassembler(s0.a, o1, i1), charger(s0.ta + t + 32));
      if (deux0) {
        b0 = d.rassembler(s0.b, o0, i0);
        b1 = d.rassembler(s0.b, o1, i1);
        r0 = _mm256_add_epi16(r0, _mm256_maddubs_epi16(b0, charger(s0.tb + t)));
        r1 = _mm256_add_epi16(r1, _mm256_maddubs_epi16(b1, charger(s0.tb + t + 32)));
      }
      const __m256i a0 = partage ? b0 : d.rassembler(s1.a, o0, i0);
      const __m256i a1 = partage ? b1 : d.rassembler(s1.a, o1, i1);
      __m256i t0 = _mm256_maddubs_epi16(a0, charger(s1.ta + t));
      __m256i t1 = _mm256_maddubs_epi16(a1, charger(s1.ta + t + 32));
      if (deux1) {
        t0 = _mm256_add_epi16(
            t0, _mm256_maddubs_epi16(d.rassembler(s1.b, o0, i0), charger(s1.tb + t)));
        t1 = _mm256_add_epi16(
            t1, _mm256_maddubs_epi16(d.rassembler(s1.b, o1, i1), charger(s1.tb + t + 32)));
      }
      ecrire(bgra[0] + 4 * g, d.pixelsSansAlpha(d.diviser(r0), d.diviser(r1)));
      ecrire(bgra[1] + 4 * g, d.pixelsSansAlpha(d.diviser(t0), d.diviser(t1)));
    }
    bloc32(bgra[0], bgra[1], y0 + x, y1 + x, uv + x);
  }
  return fin;
}

// The weight tables of a row's vertical weights; false when a weight has
// none (the caller then takes the per-pixel form).
bool sourcePondereeDe(const LigneDirecte& l, const PlanVectoriel& p, SourcePonderee& s) {
  const auto table = [&p](int w) -> const std::uint8_t* {
    if (w < 1 || static_cast<std::uint32_t>(w) > p.poidsVerticauxMax) return nullptr;
    return p.poidsPonderes.data() +
           static_cast<std::size_t>(w - 1) * p.pixelsDirects * 8;
  };
  s = {l.a, l.b, table(l.wa), l.wb != 0 ? table(l.wb) : nullptr, l.wb != 0};
  return s.ta != nullptr && (!s.deux || s.tb != nullptr);
}

}  // namespace

ORVANE_AVX2 std::uint32_t ligneDirecte(const LigneDirecte& ligne,
                                       const LignesSuivantes& suivantes,
                                       const PlanVectoriel& plan, const std::uint32_t* depart,
                                       std::uint8_t* out) {
  return plan.decalageDivision >= 0
             ? ligneDirecteDe<true>(ligne, suivantes, plan, depart, out)
             : ligneDirecteDe<false>(ligne, suivantes, plan, depart, out);
}

ORVANE_AVX2 std::uint32_t paireDirecte(const LigneDirecte& l0, const LigneDirecte& l1,
                                       const LignesSuivantes& suivantes,
                                       const PlanVectoriel& plan, const std::uint32_t* depart,
                                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  SourcePonderee s0{}, s1{};
  if (!sourcePondereeDe(l0, plan, s0) || !sourcePondereeDe(l1, plan, s1)) return 0;
  const bool deux = s0.deux && s1.deux;
  const Forme forme = !deux ? Forme::quelconque
                      : l0.b == l1.a ? Forme::deuxEtDeuxPartagee
                                     : Forme::deuxEtDeux;
  auto avec = [&]<bool kDecalage>() __attribute__((target("avx2"))) {
    switch (forme) {
      case Forme::deuxEtDeux:
        return paireDirecteDe<kDecalage, Forme::deuxEtDeux>(s0, s1, suivantes, plan, depart, y0,
                                                            y1, uv);
      case Forme::deuxEtDeuxPartagee:
        return paireDirecteDe<kDecalage, Forme::deuxEtDeuxPartagee>(s0, s1, suivantes, plan,
                                                                    depart, y0, y1, uv);
      case Forme::quelconque:
        break;
    }
    return paireDirecteDe<kDecalage, Forme::quelconque>(s0, s1, suivantes, plan, depart, y0, y1,
                                                        uv);
  };
  return plan.decalageDivision >= 0 ? avec.template operator()<true>()
                                    : avec.template operator()<false>();
}

ORVANE_AVX2 void colonnesDeuxLignes(const std::uint8_t* a, const std::uint8_t* b, int wa, int wb,
                                    std::size_t octets, std::uint16_t* col) {
  const __m256i coef = _mm256_set1_epi16(static_cast<short>(wa | (wb << 8)));
  const std::size_t vect = octets & ~std::size_t{31};
  for (std::size_t i = 0; i < vect; i += 32) {
    if ((i & 63) == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(a + i + 1024), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(b + i + 1024), _MM_HINT_T0);
    }
    const __m256i va = charger(a + i), vb = charger(b + i);
    // The unpacks work within halves: bytes 0-7 and 16-23, then 8-15 and 24-31.
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), coef);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), coef);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + i + 16),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (std::size_t i = vect; i < octets; ++i)
    col[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i]);
}

ORVANE_AVX2 std::uint32_t lignePaire(const PlanVectoriel& plan, const std::uint32_t* depart,
                                     std::uint32_t largeur, std::uint8_t* out) {
  return plan.decalageDivision >= 0 ? lignePaireDe<true>(plan, depart, largeur, out)
                                    : lignePaireDe<false>(plan, depart, largeur, out);
}

ORVANE_AVX2 int paire(const std::uint8_t* l0, const std::uint8_t* l1, int largeur,
                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  const int blocs = largeur & ~31;
  // The source comes from memory once per frame: ask for the next row pair
  // while this one is converted.
  const std::ptrdiff_t pas = l1 - l0;
  for (int x = 0; x < blocs; x += 32) {
    const std::uint8_t* p = l1 + pas + 4 * x;
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + pas), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + pas + 64), _MM_HINT_T0);
    bloc32(l0 + 4 * x, l1 + 4 * x, y0 + x, y1 + x, uv + x);
  }
  return blocs;
}

ORVANE_AVX2 std::uint32_t moitie(const std::uint8_t* a, const std::uint8_t* b,
                                 std::uint32_t largeur, std::uint8_t* out) {
  const std::uint32_t blocs = largeur & ~15u;
  // As in paire: the next row pair is fetched while this one is reduced.
  const std::ptrdiff_t pas = b - a;
  for (std::uint32_t x = 0; x < blocs; x += 16) {
    const std::uint8_t* p = b + pas + 8 * static_cast<std::size_t>(x);
    for (int k = 0; k < 128; k += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(p + k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + pas + k), _MM_HINT_T0);
    }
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
void colonnesDeuxLignes(const std::uint8_t*, const std::uint8_t*, int, int, std::size_t,
                        std::uint16_t*) {}
std::uint32_t ligneDirecte(const LigneDirecte&, const LignesSuivantes&, const PlanVectoriel&,
                           const std::uint32_t*, std::uint8_t*) {
  return 0;
}
std::uint32_t paireDirecte(const LigneDirecte&, const LigneDirecte&, const LignesSuivantes&,
                           const PlanVectoriel&, const std::uint32_t*, std::uint8_t*,
                           std::uint8_t*, std::uint8_t*) {
  return 0;
}
std::uint32_t lignePaire(const PlanVectoriel&, const std::uint32_t*, std::uint32_t,
                         std::uint8_t*) {
  return 0;
}
}  // namespace agent::conversion_cpu_avx2

#endif

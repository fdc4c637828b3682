// The CPU half of the NV12 conversion: exact area-average scaling of a BGRA
// image and the BT.709 limited-range integer conversion to NV12. Used when a
// software encoder runs on a device without a usable video processor.
//
// Every result is defined bit for bit by the scalar formulas; the vector
// forms (AVX2 or SSE4.1, chosen at run time) give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace agent {

struct TailleImage {
  std::int32_t largeur = 0;
  std::int32_t hauteur = 0;
  friend bool operator==(const TailleImage&, const TailleImage&) = default;
};

// Largest source the CPU path accepts, in pixels (2^28 - 1): it keeps every
// destination's total weight below 2^28.
inline constexpr std::uint64_t kPixelsMaxSurProcesseur = 268435455;

// The scaling tables of one axis. Positions are measured in units of
// 1 / (source x destination): destination i covers [i x src, (i + 1) x src),
// source s covers [s x dst, (s + 1) x dst); a weight is the overlap, so the
// weights of one destination add up to src.
struct AxeReduction {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::vector<std::uint32_t> premier;   // first source index of each destination
  std::vector<std::uint32_t> fin;       // one past its last source index
  std::vector<std::uint32_t> decalage;  // index of its first weight in poids
  std::vector<std::uint32_t> poids;
  std::uint32_t fenetre = 0;            // most source samples of any destination
  std::vector<std::uint32_t> depart;    // start of each destination's padded window
  std::vector<std::uint32_t> poidsBordes;  // destination x fenetre, 0 outside the span

  // Builds the tables, or keeps them when the lengths are those stored.
  // Both lengths must be positive.
  void preparer(std::uint32_t src, std::uint32_t dst);
};

// Reduced weights of the vector form, rebuilt only when an axis changes.
struct PlanVectoriel {
  std::uint32_t sourceX = 0, destinationX = 0, sourceY = 0, destinationY = 0;
  bool utilisable = false;
  std::uint32_t diviseur = 0;  // the total weight once both axes are reduced
  std::int32_t decalageDivision = -1;  // log2(diviseur) when a power of two
  float inverse = 0;
  std::uint32_t paires = 0;            // weight pairs per destination column
  std::vector<std::int16_t> poidsX;    // destination x paires x 8
  std::vector<std::uint8_t> poidsY;    // reduced vertical weights, in poids order
  std::vector<std::uint16_t> colonnes; // vertical sums of the current row, per channel
  // The two-tap form straight from the source rows, when every sum fits 16
  // bits (diviseur <= 128, horizontal weights <= 127): per block of four
  // destination pixels, 32 bytes of pixel indices (each pixel's two source
  // pixels among the 8 from its block's first window) then 32 bytes of
  // weights (each pixel's two horizontal weights once per channel).
  std::vector<std::uint8_t> blocsDirects;
  std::uint32_t pixelsDirects = 0;   // leading destination pixels it may do, a multiple of 8
  // Those weights already multiplied by each vertical weight v in
  // 1..poidsVerticauxMax: table v - 1, pixelsDirects / 4 blocks of 32 bytes,
  // so that a source row's share of a block is one byte multiply-add.
  std::vector<std::uint8_t> poidsPonderes;
  std::uint32_t poidsVerticauxMax = 0;
  std::uint16_t multiplicateur = 0;  // see inverse16De
  std::int32_t decalageMultiplicateur = 0;
};

struct TravailReduction {
  AxeReduction horizontal;
  AxeReduction vertical;
  // Destination BGRA, rows packed (width x 4). preparerNv12SurProcesseur may
  // keep only the two rows it converts at a time here.
  std::vector<std::uint8_t> image;
  std::vector<std::uint32_t> ligne;   // 3 per destination column
  std::vector<std::uint64_t> cumul;   // 3 per destination column
  PlanVectoriel plan;
};

// Area-average scaling of `donnees` (rows `pas` bytes apart) into
// `travail.image`: each destination byte is the exact average of the source
// area it covers, rounded half up; alpha is 255. False (nothing written) when
// a size is not positive, the source has more than kPixelsMaxSurProcesseur
// pixels, or `pas` is shorter than a row.
bool reduireBgra(const std::uint8_t* donnees, std::size_t pas, int largeurSource,
                 int hauteurSource, int largeurDestination, int hauteurDestination,
                 TravailReduction& travail);

// BGRA (rows `pas` bytes apart) to NV12 of W x H, both even and positive:
// W x H luma bytes then W x H / 2 bytes of interleaved Cb, Cr.
void convertirBgraVersNv12(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                           std::uint8_t* nv12);

// The whole CPU conversion of one mapped image: the NV12 size is `encodee`
// with bit 0 of each side cleared; the source is scaled first when its size
// differs. `sortie` must hold tailleNv12(encodee) bytes. False when a size is
// out of range (nothing meaningful written).
bool preparerNv12SurProcesseur(const std::uint8_t* donnees, std::size_t pas, int largeur,
                               int hauteur, TailleImage encodee, TravailReduction& travail,
                               std::uint8_t* sortie, std::size_t capacite);

// (W x H x 3) / 2 for the even-cleared `encodee`; 0 when out of range.
std::size_t tailleNv12(TailleImage encodee);

namespace conversion_cpu_detail {
// Exposed so that tests can hold each form against the other.
enum class NiveauVectoriel { scalaire, sse41, avx2 };
// The widest form this processor runs. A level asked of the functions below
// is lowered to it, so any level is safe to ask for.
NiveauVectoriel niveauMachine();
bool vectorielDisponible();  // at least SSE4.1
void reduireScalaire(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                     std::uint32_t hs, std::uint32_t ld, std::uint32_t hd, TravailReduction& t);
// False when the reduced weights do not fit the vector form.
bool reduireVectoriel(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                      std::uint32_t hs, std::uint32_t ld, std::uint32_t hd, TravailReduction& t,
                      NiveauVectoriel niveau = niveauMachine());
// Scaling and conversion fused two rows at a time; false when the vector form
// does not apply (then nothing is written).
bool reduireEtConvertirVectoriel(const std::uint8_t* donnees, std::size_t pas, std::uint32_t ls,
                                 std::uint32_t hs, std::uint32_t ld, std::uint32_t hd,
                                 TravailReduction& t, std::uint8_t* nv12,
                                 NiveauVectoriel niveau = niveauMachine());
void nv12Scalaire(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                  std::uint8_t* nv12);
void nv12Vectoriel(const std::uint8_t* bgra, std::size_t pas, int largeur, int hauteur,
                   std::uint8_t* nv12, NiveauVectoriel niveau = niveauMachine());
// q = (n + floor(d / 2)) / d for d >= 1 by the reciprocal multiply; exact for
// every n < 2^36 and every d < 2^28, d = 1 included.
std::uint8_t diviserArrondi(std::uint64_t n, std::uint64_t moitie, std::uint64_t inverse,
                            std::uint64_t d);
std::uint64_t inverseDe(std::uint64_t d);
// n / d = ((n x multiplicateur) >> 16) >> decalage, exact for every
// 2 <= d <= 128 and every n <= 255 x d + d / 2 (a 16-bit high multiply).
struct Inverse16 {
  std::uint16_t multiplicateur = 0;
  std::int32_t decalage = 0;
};
Inverse16 inverse16De(std::uint32_t d);
}  // namespace conversion_cpu_detail

}  // namespace agent

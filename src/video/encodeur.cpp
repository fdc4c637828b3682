/*
 * Turns the encoder enumerations into fixed text, adds and subtracts the counter records, and
 * computes the 64-bit image fingerprints. A fingerprint starts from a seed made of the dimensions,
 * absorbs each row in words of up to eight bytes, and ends with a final mix. The result depends on
 * the order of the words, and padding between rows is not read. Nothing here keeps state between
 * calls, so a result depends only on the arguments.
 */
#include "video/encodeur.h"

#include <cstring>

namespace agent {

const char* codeChaine(ChaineEncodage chaine) {
  switch (chaine) {
    case ChaineEncodage::aucune: return "aucune";
    case ChaineEncodage::nvenc: return "nvenc";
    case ChaineEncodage::materiel: return "materiel";
    case ChaineEncodage::logiciel: return "logiciel";
  }
  return "inconnue";
}

const char* codeFormat(FormatVideo format) {
  switch (format) {
    case FormatVideo::h264: return "h264";
    case FormatVideo::h265: return "h265";
  }
  return "inconnu";
}

// The fields are listed by hand, so one added to the structure must be added here and in the
// subtraction, or sums and differences will silently miss it.
CompteursEncodeur& CompteursEncodeur::operator+=(const CompteursEncodeur& o) {
  entrees += o.entrees;
  sorties += o.sorties;
  enRetard += o.enRetard;
  refusees += o.refusees;
  erreurs += o.erreurs;
  descenteUs += o.descenteUs;
  preparationUs += o.preparationUs;
  mesurees += o.mesurees;
  illisibles += o.illisibles;
  nonLues += o.nonLues;
  constats += o.constats;
  constatsNonLus += o.constatsNonLus;
  anneauPlein += o.anneauPlein;
  return *this;
}

// Meant for a later reading minus an earlier one of the same counters. The plain fields are
// unsigned, so 5 minus 7 wraps to a huge number, not to -2.
CompteursEncodeur& CompteursEncodeur::operator-=(const CompteursEncodeur& o) {
  entrees -= o.entrees;
  sorties -= o.sorties;
  enRetard -= o.enRetard;
  refusees -= o.refusees;
  erreurs -= o.erreurs;
  descenteUs -= o.descenteUs;
  preparationUs -= o.preparationUs;
  mesurees -= o.mesurees;
  illisibles -= o.illisibles;
  nonLues -= o.nonLues;
  constats -= o.constats;
  constatsNonLus -= o.constatsNonLus;
  anneauPlein -= o.anneauPlein;
  return *this;
}

namespace empreinte {
namespace {

// All three multipliers are odd, so multiplying modulo 2^64 maps distinct values to distinct
// values.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;

constexpr std::uint64_t rotl31(std::uint64_t v) { return (v << 31) | (v >> 33); }

constexpr std::uint64_t absorber(std::uint64_t h, std::uint64_t w) {
  return rotl31(h ^ (w * kP2)) * kP1;
}

constexpr std::uint64_t finir(std::uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// Builds the word with the first byte lowest whatever the machine's byte order: 01 02 gives
// 0x0201. At most eight bytes fit.
std::uint64_t lireMot(const std::uint8_t* p, std::size_t n) {
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < n; ++i) t |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return t;
}

std::uint64_t absorberLignes(std::uint64_t h, const std::uint8_t* donnees, std::size_t pas,
                             std::uint32_t lignes, std::uint32_t octets) {
  for (std::uint32_t y = 0; y < lignes; ++y) {
    const std::uint8_t* l = donnees + static_cast<std::size_t>(y) * pas;
    std::size_t x = 0;
    for (; x + 8 <= octets; x += 8) h = absorber(h, lireMot(l + x, 8));
    const std::size_t reste = octets - x;
    // One to seven bytes remain, so the top byte is free to hold their count. A tail of 05 gives
    // 0x0100000000000005 and a tail of 05 00 gives 0x0200000000000005, which would otherwise be
    // equal.
    if (reste != 0) h = absorber(h, lireMot(l + x, reste) | (static_cast<std::uint64_t>(reste) << 56));
  }
  return h;
}

}  // namespace

std::uint64_t hacherImage(const std::uint8_t* donnees, std::size_t pas, std::uint32_t largeur,
                          std::uint32_t hauteur, std::uint32_t octetsParLigne) {
  const std::uint64_t l = largeur, h0 = hauteur, r = octetsParLigne;
  std::uint64_t h = rotl31(((l << 32) | h0) * kP2 ^ kP3) * kP1;
  h = absorber(h, (r << 32) ^ h0);
  h = absorberLignes(h, donnees, pas, hauteur, octetsParLigne);
  return finir(h);
}

std::uint64_t hacherNv12(const std::uint8_t* luma, const std::uint8_t* chroma, std::size_t pas,
                         std::uint32_t largeur, std::uint32_t hauteur) {
  const std::uint64_t w = largeur, hh = hauteur;
  std::uint64_t h = rotl31(((w << 32) | hh) * kP2 ^ kP3) * kP1;
  h = absorber(h, (w << 32) | hh);
  h = absorberLignes(h, luma, pas, hauteur, largeur);
  // Mixing fully here closes the luma plane before the dimensions and the chroma rows are absorbed
  // into the same running value.
  h = finir(h);
  h = absorber(h, (w << 32) ^ (hh >> 1));
  h = absorberLignes(h, chroma, pas, hauteur / 2, largeur);
  return finir(h);
}

}  // namespace empreinte
}  // namespace agent

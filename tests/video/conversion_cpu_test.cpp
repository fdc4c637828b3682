#include "video/conversion_cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using agent::AxeReduction;
using agent::TailleImage;
using agent::TravailReduction;
namespace detail = agent::conversion_cpu_detail;
using detail::NiveauVectoriel;

// Every vector level this processor runs, each forced in turn, so that the
// narrower forms stay tested on a machine that would never choose them.
std::vector<NiveauVectoriel> niveauxVectoriels() {
  std::vector<NiveauVectoriel> v;
  for (NiveauVectoriel n : {NiveauVectoriel::sse41, NiveauVectoriel::avx2})
    if (n <= detail::niveauMachine()) v.push_back(n);
  return v;
}

std::string nomDe(NiveauVectoriel n) {
  return n == NiveauVectoriel::avx2 ? "avx2" : n == NiveauVectoriel::sse41 ? "sse4.1" : "scalaire";
}

struct Image {
  int largeur = 0, hauteur = 0;
  std::size_t pas = 0;
  std::vector<std::uint8_t> octets;
  const std::uint8_t* px(int x, int y) const { return &octets[y * pas + 4 * x]; }
};

Image imageAleatoire(std::mt19937& rng, int l, int h, std::size_t marge = 0) {
  Image im{l, h, static_cast<std::size_t>(l) * 4 + marge, {}};
  im.octets.resize(im.pas * h);
  for (auto& o : im.octets) o = static_cast<std::uint8_t>(rng());
  return im;
}

Image imageUnie(int l, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Image im{l, h, static_cast<std::size_t>(l) * 4, {}};
  im.octets.resize(im.pas * h);
  for (std::size_t i = 0; i < im.octets.size(); i += 4) {
    im.octets[i] = b;
    im.octets[i + 1] = g;
    im.octets[i + 2] = r;
    im.octets[i + 3] = 7;
  }
  return im;
}

// The exact area average computed straight from the geometry, without the
// axis tables: what every destination byte must be.
std::vector<std::uint8_t> moyenneDeReference(const Image& s, int ld, int hd) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(ld) * hd * 4);
  const std::uint64_t ls = s.largeur, hs = s.hauteur;
  const std::uint64_t d = ls * hs;
  auto recouvre = [](std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) {
    const std::uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
    return hi > lo ? hi - lo : 0;
  };
  for (int r = 0; r < hd; ++r) {
    for (int x = 0; x < ld; ++x) {
      std::uint64_t somme[3] = {0, 0, 0};
      for (std::uint64_t sy = 0; sy < hs; ++sy) {
        const std::uint64_t wy = recouvre(r * hs, (r + 1) * hs, sy * hd, (sy + 1) * hd);
        if (wy == 0) continue;
        for (std::uint64_t sx = 0; sx < ls; ++sx) {
          const std::uint64_t wx = recouvre(x * ls, (x + 1) * ls, sx * ld, (sx + 1) * ld);
          if (wx == 0) continue;
          const std::uint8_t* p = s.px(static_cast<int>(sx), static_cast<int>(sy));
          for (int c = 0; c < 3; ++c) somme[c] += wx * wy * p[c];
        }
      }
      std::uint8_t* o = &out[(static_cast<std::size_t>(r) * ld + x) * 4];
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((somme[c] + d / 2) / d);
      o[3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> nv12(const Image& im, NiveauVectoriel niveau) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(im.largeur) * im.hauteur * 3 / 2, 0xEE);
  if (niveau != NiveauVectoriel::scalaire)
    detail::nv12Vectoriel(im.octets.data(), im.pas, im.largeur, im.hauteur, out.data(), niveau);
  else
    detail::nv12Scalaire(im.octets.data(), im.pas, im.largeur, im.hauteur, out.data());
  return out;
}

std::vector<NiveauVectoriel> tousLesNiveaux() {
  std::vector<NiveauVectoriel> v = niveauxVectoriels();
  v.insert(v.begin(), NiveauVectoriel::scalaire);
  return v;
}

// First differing index, or -1; keeps failure messages short.
long premiereDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return -2;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

TEST(ConversionCpu, CouleursDeReferenceDansLesDeuxFormes) {
  struct Cas {
    const char* nom;
    std::uint8_t b, g, r;
    std::uint8_t y, cb, cr;
  };
  const Cas cas[] = {
      {"blanc", 255, 255, 255, 235, 128, 128}, {"noir", 0, 0, 0, 16, 128, 128},
      {"rouge", 0, 0, 255, 63, 103, 240},      {"vert", 0, 255, 0, 172, 42, 27},
      {"bleu", 255, 0, 0, 32, 240, 119},
  };
  for (const Cas& c : cas) {
    // 50 columns: a 32-column block, a 16-column block and the scalar tail.
    constexpr int kL = 50;
    const Image im = imageUnie(kL, 2, c.b, c.g, c.r);
    for (NiveauVectoriel n : tousLesNiveaux()) {
      const auto out = nv12(im, n);
      SCOPED_TRACE(std::string(c.nom) + " " + nomDe(n));
      for (int x = 0; x < kL; ++x) {
        EXPECT_EQ(out[x], c.y);
        EXPECT_EQ(out[kL + x], c.y);
      }
      for (int j = 0; j < kL / 2; ++j) {
        EXPECT_EQ(out[2 * kL + 2 * j], c.cb);
        EXPECT_EQ(out[2 * kL + 2 * j + 1], c.cr);
      }
    }
  }
}

TEST(ConversionCpu, ChromaMoyenneLesQuatrePixelsArrondieVersLeBas) {
  // B sums to 3 over the block: B' = 0, not 1. With G = R = 0 that gives
  // Cb = (0 + 128) / 256 + 128 = 128; with B' = 1 it would be 128 too, so use
  // a bigger sum: B = 255, 255, 255, 254 -> B' = 254.
  Image im = imageUnie(2, 2, 255, 0, 0);
  im.octets[12] = 254;
  for (NiveauVectoriel n : tousLesNiveaux()) {
    const auto out = nv12(im, n);
    EXPECT_EQ(out[4], (112 * 254 + 128) / 256 + 128);
    EXPECT_EQ(out[5], (-10 * 254 + 128) / 256 + 128);
  }
}

TEST(ConversionCpu, FormesScalaireEtVectorielleIdentiquesNv12) {
  std::mt19937 rng(1234);
  for (int essai = 0; essai < 60; ++essai) {
    const int l = 2 * static_cast<int>(1 + rng() % 70);
    const int h = 2 * static_cast<int>(1 + rng() % 12);
    const Image im = imageAleatoire(rng, l, h, (rng() % 3) * 4 + (rng() % 2));
    const auto attendu = nv12(im, NiveauVectoriel::scalaire);
    for (NiveauVectoriel n : niveauxVectoriels())
      EXPECT_EQ(premiereDifference(attendu, nv12(im, n)), -1) << l << "x" << h << " " << nomDe(n);
  }
}

TEST(ConversionCpu, AxeReductionPoidsDesExemples) {
  struct Cas {
    std::uint32_t src, dst;
    std::vector<std::vector<std::uint32_t>> poids;
    std::vector<std::uint32_t> premier;
  };
  const Cas cas[] = {
      {3, 2, {{2, 1}, {1, 2}}, {0, 1}},
      {2, 3, {{2}, {1, 1}, {2}}, {0, 0, 1}},
      {1, 1, {{1}}, {0}},
      {4, 2, {{2, 2}, {2, 2}}, {0, 2}},
  };
  for (const Cas& c : cas) {
    AxeReduction a;
    a.preparer(c.src, c.dst);
    SCOPED_TRACE(std::to_string(c.src) + "->" + std::to_string(c.dst));
    ASSERT_EQ(a.premier.size(), c.dst);
    for (std::uint32_t i = 0; i < c.dst; ++i) {
      EXPECT_EQ(a.premier[i], c.premier[i]);
      EXPECT_EQ(a.fin[i] - a.premier[i], c.poids[i].size());
      std::uint32_t total = 0;
      for (std::size_t k = 0; k < c.poids[i].size(); ++k) {
        EXPECT_EQ(a.poids[a.decalage[i] + k], c.poids[i][k]);
        total += a.poids[a.decalage[i] + k];
      }
      EXPECT_EQ(total, c.src);
    }
  }
}

TEST(ConversionCpu, FenetreBordeeNeDepassePasLaSource) {
  for (auto [src, dst] : {std::pair{7u, 3u}, {3u, 7u}, {1920u, 1280u}, {5u, 5u}, {1u, 4u}}) {
    AxeReduction a;
    a.preparer(src, dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
      EXPECT_LE(a.depart[i] + a.fenetre, src);
      std::uint32_t total = 0;
      for (std::uint32_t k = 0; k < a.fenetre; ++k) total += a.poidsBordes[i * a.fenetre + k];
      EXPECT_EQ(total, src) << src << "->" << dst << " destination " << i;
    }
  }
}

TEST(ConversionCpu, TablesGardeesQuandLesLongueursNeChangentPas) {
  AxeReduction a;
  a.preparer(9, 4);
  const auto* avant = a.poids.data();
  a.preparer(9, 4);
  EXPECT_EQ(a.poids.data(), avant);
  a.preparer(9, 5);
  EXPECT_EQ(a.destination, 5u);
  EXPECT_EQ(a.premier.size(), 5u);
}

TEST(ConversionCpu, DivisionRapideExactePourToutDiviseur) {
  // D = 1 is a 1x1 source: its reciprocal 2^64 does not fit in 64 bits.
  std::mt19937_64 rng(99);
  std::vector<std::uint64_t> diviseurs = {1, 2, 3, 4, 5, 7, 255, 256, 1 << 20, 268435455, 268435454,
                                          134217728};
  for (int i = 0; i < 200; ++i) diviseurs.push_back(1 + rng() % 268435455);
  for (std::uint64_t d : diviseurs) {
    const std::uint64_t inv = detail::inverseDe(d);
    const std::uint64_t max = d * 255;
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, max, max - d / 2, d - 1, d,
                            rng() % (max + 1), rng() % (max + 1)}) {
      if (n > max) continue;
      ASSERT_EQ(detail::diviserArrondi(n, d / 2, inv, d), (n + d / 2) / d) << n << " / " << d;
    }
  }
}

TEST(ConversionCpu, Division16BitsExacteSurToutLeDomaineDesBlocsDirects) {
  // Every sum a direct block can divide, for every divisor it may have.
  for (std::uint32_t d = 2; d <= 128; ++d) {
    const detail::Inverse16 inv = detail::inverse16De(d);
    for (std::uint32_t n = 0; n <= 255 * d + d / 2; ++n) {
      const std::uint32_t q = ((n * inv.multiplicateur) >> 16) >> inv.decalage;
      ASSERT_EQ(q, n / d) << n << " / " << d;
    }
  }
}

TEST(ConversionCpu, SourceDUnPixelGardeSaCouleur) {
  // A 1x1 source has total weight 1: its pixel must come through, not black.
  Image im = imageUnie(1, 1, 10, 200, 77);
  for (auto [ld, hd] : {std::pair{1, 1}, {2, 2}, {3, 1}}) {
    TravailReduction a, b;
    detail::reduireScalaire(im.octets.data(), im.pas, 1, 1, ld, hd, a);
    ASSERT_TRUE(agent::reduireBgra(im.octets.data(), im.pas, 1, 1, ld, hd, b));
    for (const auto* t : {&a, &b}) {
      for (int i = 0; i < ld * hd; ++i) {
        EXPECT_EQ(t->image[4 * i], 10);
        EXPECT_EQ(t->image[4 * i + 1], 200);
        EXPECT_EQ(t->image[4 * i + 2], 77);
        EXPECT_EQ(t->image[4 * i + 3], 255);
      }
    }
  }
}

TEST(ConversionCpu, UnPourUnCopieLImageAlphaA255) {
  std::mt19937 rng(5);
  const Image im = imageAleatoire(rng, 37, 5, 12);
  TravailReduction t;
  ASSERT_TRUE(agent::reduireBgra(im.octets.data(), im.pas, 37, 5, 37, 5, t));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(t.image[(y * 37 + x) * 4 + c], c == 3 ? 255 : im.px(x, y)[c]);
}

TEST(ConversionCpu, ReductionEgaleLaMoyenneExacteDansLesDeuxFormes) {
  std::mt19937 rng(77);
  struct Taille {
    int ls, hs, ld, hd;
  };
  std::vector<Taille> tailles = {{3, 3, 2, 2}, {2, 2, 3, 3}, {8, 6, 4, 3}, {16, 9, 12, 7},
                                 {40, 20, 2, 2}, {5, 300, 3, 2}, {300, 4, 7, 3}, {13, 11, 13, 5}};
  for (int i = 0; i < 25; ++i)
    tailles.push_back({1 + static_cast<int>(rng() % 60), 1 + static_cast<int>(rng() % 40),
                       1 + static_cast<int>(rng() % 50), 1 + static_cast<int>(rng() % 30)});
  for (const Taille& t : tailles) {
    const Image im = imageAleatoire(rng, t.ls, t.hs, (rng() % 2) * 8);
    const auto attendu = moyenneDeReference(im, t.ld, t.hd);
    TravailReduction s, v;
    detail::reduireScalaire(im.octets.data(), im.pas, t.ls, t.hs, t.ld, t.hd, s);
    SCOPED_TRACE(std::to_string(t.ls) + "x" + std::to_string(t.hs) + " -> " +
                 std::to_string(t.ld) + "x" + std::to_string(t.hd));
    EXPECT_EQ(premiereDifference(s.image, attendu), -1);
    for (NiveauVectoriel n : niveauxVectoriels()) {
      if (detail::reduireVectoriel(im.octets.data(), im.pas, t.ls, t.hs, t.ld, t.hd, v, n)) {
        EXPECT_EQ(premiereDifference(v.image, attendu), -1) << nomDe(n);
      }
    }
  }
}

TEST(ConversionCpu, FormeVectorielleCouvreLesRapportsDEcran) {
  // The sizes a desktop actually scales between must take the vector form and
  // agree with the scalar one, including an odd tail of columns.
  if (!detail::vectorielDisponible()) GTEST_SKIP() << "pas de SSE4.1";
  std::mt19937 rng(3);
  struct Taille {
    int ls, hs, ld, hd;
  };
  // Exact halvings with 16-pixel blocks, 4-pixel blocks and odd tails.
  const Taille tailles[] = {{256, 144, 192, 108}, {384, 216, 192, 108}, {137, 77, 128, 72},
                            {171, 96, 160, 90},   {64, 64, 63, 31},     {90, 60, 60, 40},
                            {142, 36, 71, 18},    {106, 18, 53, 9},     {6, 4, 3, 2}};
  for (NiveauVectoriel n : niveauxVectoriels()) {
    SCOPED_TRACE(nomDe(n));
    for (const Taille& t : tailles) {
      const Image im = imageAleatoire(rng, t.ls, t.hs, 4);
      TravailReduction s, v;
      detail::reduireScalaire(im.octets.data(), im.pas, t.ls, t.hs, t.ld, t.hd, s);
      ASSERT_TRUE(detail::reduireVectoriel(im.octets.data(), im.pas, t.ls, t.hs, t.ld, t.hd, v, n))
          << t.ls << "x" << t.hs;
      EXPECT_EQ(premiereDifference(s.image, v.image), -1) << t.ls << "x" << t.hs;
      // Scaling fused with the conversion, two rows at a time, gives the same
      // NV12 bytes as scaling the whole image first.
      const int w = t.ld & ~1, h = t.hd & ~1;
      TravailReduction ref, fusion;
      detail::reduireScalaire(im.octets.data(), im.pas, t.ls, t.hs, w, h, ref);
      std::vector<std::uint8_t> attendu(agent::tailleNv12({w, h})), obtenu(attendu.size(), 0xEE);
      detail::nv12Scalaire(ref.image.data(), static_cast<std::size_t>(w) * 4, w, h, attendu.data());
      ASSERT_TRUE(detail::reduireEtConvertirVectoriel(im.octets.data(), im.pas, t.ls, t.hs, w, h,
                                                      fusion, obtenu.data(), n));
      EXPECT_EQ(premiereDifference(obtenu, attendu), -1) << t.ls << "x" << t.hs;
      // The same work area reused for another size must not keep stale tables.
      const Image autre = imageAleatoire(rng, 2 * t.ld, 2 * t.hd, 0);
      TravailReduction s2;
      detail::reduireScalaire(autre.octets.data(), autre.pas, 2 * t.ld, 2 * t.hd, t.ld, t.hd, s2);
      ASSERT_TRUE(detail::reduireVectoriel(autre.octets.data(), autre.pas, 2 * t.ld, 2 * t.hd, t.ld,
                                           t.hd, v, n));
      EXPECT_EQ(premiereDifference(s2.image, v.image), -1);
    }
  }
}

TEST(ConversionCpu, TaillesRefusees) {
  std::vector<std::uint8_t> petit(64, 0);
  TravailReduction t;
  struct Cas {
    int ls, hs, ld, hd;
    std::size_t pas;
  };
  const Cas cas[] = {{0, 4, 2, 2, 64},  {4, -1, 2, 2, 64},     {4, 4, 0, 2, 64},
                     {4, 4, 2, 2, 15},  {16384, 16384, 2, 2, 65536},
                     {16777216, 16, 2, 2, 67108864}};
  for (const Cas& c : cas)
    EXPECT_FALSE(agent::reduireBgra(petit.data(), c.pas, c.ls, c.hs, c.ld, c.hd, t))
        << c.ls << "x" << c.hs;
  EXPECT_TRUE(t.image.empty());
}

TEST(ConversionCpu, PreparationNv12TaillesPaires) {
  EXPECT_EQ(agent::tailleNv12({1281, 721}), 1382400u);
  EXPECT_EQ(agent::tailleNv12({1280, 720}), 1382400u);
  EXPECT_EQ(agent::tailleNv12({1, 720}), 0u);
  EXPECT_EQ(agent::tailleNv12({-4, 720}), 0u);
  EXPECT_EQ(agent::tailleNv12({65536, 65536}), 0u);

  std::mt19937 rng(8);
  // A source of 1281 x 721 is scaled to 1280 x 720 even though only one
  // column and one row are left out.
  const Image grand = imageAleatoire(rng, 1281, 721);
  std::vector<std::uint8_t> sortie(1382400);
  TravailReduction t;
  ASSERT_TRUE(agent::preparerNv12SurProcesseur(grand.octets.data(), grand.pas, 1281, 721,
                                               {1281, 721}, t, sortie.data(), sortie.size()));
  EXPECT_EQ(t.horizontal.source, 1281u);
  EXPECT_EQ(t.horizontal.destination, 1280u);
  std::vector<std::uint8_t> attendu(1382400);
  TravailReduction reference;
  detail::reduireScalaire(grand.octets.data(), grand.pas, 1281, 721, 1280, 720, reference);
  detail::nv12Scalaire(reference.image.data(), 1280 * 4, 1280, 720, attendu.data());
  EXPECT_EQ(premiereDifference(sortie, attendu), -1);

  // A source of exactly the even size is converted from its own rows; the
  // bytes past each row (its pitch) never matter.
  Image exact = imageAleatoire(rng, 64, 6, 20);
  TravailReduction t2;
  std::vector<std::uint8_t> s2(64 * 6 * 3 / 2);
  ASSERT_TRUE(agent::preparerNv12SurProcesseur(exact.octets.data(), exact.pas, 64, 6, {65, 7},
                                               t2, s2.data(), s2.size()));
  EXPECT_TRUE(t2.image.empty());
  EXPECT_EQ(premiereDifference(s2, nv12(exact, NiveauVectoriel::scalaire)), -1);

  // Too large a source, a short buffer or a short pitch: refused.
  std::vector<std::uint8_t> peu(16);
  EXPECT_FALSE(agent::preparerNv12SurProcesseur(peu.data(), 65536, 16384, 16384, {64, 6}, t2,
                                                s2.data(), s2.size()));
  EXPECT_FALSE(agent::preparerNv12SurProcesseur(exact.octets.data(), exact.pas, 64, 6, {64, 6},
                                                t2, s2.data(), s2.size() - 1));
  EXPECT_FALSE(agent::preparerNv12SurProcesseur(exact.octets.data(), 255, 64, 6, {64, 6}, t2,
                                                s2.data(), s2.size()));
}

}  // namespace

namespace {

TEST(ConversionCpu, ReductionEtConversionFusionneesSurTaillesAleatoires) {
  // Downscales between 1x and 2x take the two-tap form on both axes; the
  // others the general vector form or the scalar one. All must give the
  // bytes of the scalar scaling followed by the scalar conversion.
  std::mt19937 rng(2024);
  for (int essai = 0; essai < 80; ++essai) {
    const int ls = 2 + static_cast<int>(rng() % 150), hs = 2 + static_cast<int>(rng() % 90);
    const int ld = 2 + static_cast<int>(rng() % ls), hd = 2 + static_cast<int>(rng() % hs);
    const Image im = imageAleatoire(rng, ls, hs, (rng() % 3) * 4);
    const int w = ld & ~1, h = hd & ~1;
    TravailReduction ref, t;
    detail::reduireScalaire(im.octets.data(), im.pas, ls, hs, w, h, ref);
    std::vector<std::uint8_t> attendu(agent::tailleNv12({w, h})), obtenu(attendu.size(), 0xEE);
    detail::nv12Scalaire(ref.image.data(), static_cast<std::size_t>(w) * 4, w, h, attendu.data());
    ASSERT_TRUE(agent::preparerNv12SurProcesseur(im.octets.data(), im.pas, ls, hs, {ld, hd}, t,
                                                 obtenu.data(), obtenu.size()));
    EXPECT_EQ(premiereDifference(obtenu, attendu), -1)
        << ls << "x" << hs << " -> " << w << "x" << h;
    for (NiveauVectoriel n : niveauxVectoriels()) {
      std::vector<std::uint8_t> force(attendu.size(), 0xEE);
      if (detail::reduireEtConvertirVectoriel(im.octets.data(), im.pas, ls, hs, w, h, t,
                                              force.data(), n)) {
        EXPECT_EQ(premiereDifference(force, attendu), -1)
            << ls << "x" << hs << " -> " << w << "x" << h << " " << nomDe(n);
      }
    }
  }
}

}  // namespace

namespace {

TEST(ConversionCpu, BlocsDirectsIdentiquesALaFormeScalaire) {
  // The two-tap downscales the direct blocks take (1440p to 1080p and its
  // kin), with widths around their 8- and 32-column steps and the row's end,
  // one row shared by two destination rows or not, a divisor that is a power
  // of two or not, and the largest divisor they accept and the next one. The
  // source is exactly its size with no margin, so that a read past its last
  // row shows under the address checker.
  std::mt19937 rng(1440);
  struct Rapport {
    int ns, nd;  // source and destination lengths per period
  };
  const Rapport horizontaux[] = {{4, 3}, {3, 2}, {5, 4}, {16, 9}, {7, 4}, {2, 1}, {1, 1}};
  const Rapport verticaux[] = {{4, 3}, {3, 2}, {8, 7}, {1, 1}, {9, 5}};
  for (const Rapport& rx : horizontaux) {
    for (const Rapport& ry : verticaux) {
      for (int ld : {8, 31, 32, 40, 64, 66, 97}) {
        const int ls = (ld * rx.ns + rx.nd - 1) / rx.nd + static_cast<int>(rng() % 2);
        const int hd = 6 + 2 * static_cast<int>(rng() % 4);
        const int hs = (hd * ry.ns + ry.nd - 1) / ry.nd;
        const Image im = imageAleatoire(rng, ls, hs, (rng() % 2) * 12);
        SCOPED_TRACE(std::to_string(ls) + "x" + std::to_string(hs) + " -> " +
                     std::to_string(ld) + "x" + std::to_string(hd));
        TravailReduction ref;
        detail::reduireScalaire(im.octets.data(), im.pas, ls, hs, ld, hd, ref);
        const int w = ld & ~1;
        TravailReduction refPaire;
        detail::reduireScalaire(im.octets.data(), im.pas, ls, hs, w, hd, refPaire);
        std::vector<std::uint8_t> attendu(agent::tailleNv12({w, hd}));
        detail::nv12Scalaire(refPaire.image.data(), static_cast<std::size_t>(w) * 4, w, hd,
                             attendu.data());
        for (NiveauVectoriel n : niveauxVectoriels()) {
          TravailReduction v;
          if (detail::reduireVectoriel(im.octets.data(), im.pas, ls, hs, ld, hd, v, n)) {
            EXPECT_EQ(premiereDifference(v.image, ref.image), -1) << nomDe(n);
          }
          std::vector<std::uint8_t> obtenu(attendu.size(), 0xEE);
          if (detail::reduireEtConvertirVectoriel(im.octets.data(), im.pas, ls, hs, w, hd, v,
                                                  obtenu.data(), n)) {
            EXPECT_EQ(premiereDifference(obtenu, attendu), -1) << nomDe(n);
          }
        }
      }
    }
  }
}

}  // namespace

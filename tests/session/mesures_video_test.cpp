#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/mesures_video.h"

namespace {

template <std::uint32_t W, std::uint32_t N>
std::string resume(const mesures_video::Histogramme<W, N>& h, std::size_t taille = 128) {
  std::string s(taille, 'X');
  mesures_video::ecrireDurees(s.data(), s.size(), h);
  return std::string(s.c_str());
}

TEST(EcrireDurees, Summaries) {
  mesures_video::Histogramme<1000, 100> ms;
  EXPECT_EQ(resume(ms), "aucune");
  for (int i = 0; i < 20; ++i) ms.ajouter(3500);
  EXPECT_EQ(ms.totalUs, 70000u);
  EXPECT_EQ(resume(ms), "moyenne 3.5 ms, 95e centile 3, au plus 3");
  ms.ajouter(250000);  // into the last bucket (100 ms and more)
  EXPECT_EQ(resume(ms), "moyenne 15.2 ms, 95e centile 3, au plus 100 ou plus");

  mesures_video::Histogramme<100, 200> dixiemes;
  dixiemes.ajouter(20000);
  EXPECT_EQ(resume(dixiemes), "moyenne 20.0 ms, 95e centile 20.0 ou plus, au plus 20.0 ou plus");
  dixiemes = {};
  for (int i = 0; i < 19; ++i) dixiemes.ajouter(1230);   // bucket 12
  dixiemes.ajouter(4560);                               // bucket 45, the top 5 %
  EXPECT_EQ(resume(dixiemes), "moyenne 1.4 ms, 95e centile 1.2, au plus 4.5");
  dixiemes.ajouter(4560);  // 21 samples: the threshold is 20, reached at bucket 45
  EXPECT_EQ(resume(dixiemes), "moyenne 1.5 ms, 95e centile 4.5, au plus 4.5");
}

TEST(EcrireDurees, CountWithoutBucketsAndTruncation) {
  // A difference of readings can leave a count without buckets: the
  // percentile is then the last bucket and the maximum none.
  mesures_video::Histogramme<100, 200> h;
  h.nombre = 5;
  h.totalUs = 5000;
  EXPECT_EQ(resume(h), "moyenne 1.0 ms, 95e centile 20.0 ou plus, au plus -0.1");
  mesures_video::Histogramme<1000, 250> g;
  g.nombre = 1;
  EXPECT_EQ(resume(g), "moyenne 0.0 ms, 95e centile 250 ou plus, au plus -1");

  mesures_video::Histogramme<1000, 200> k;
  k.ajouter(1000);
  EXPECT_EQ(resume(k, 8), "moyenne");
  char un[1] = {'Z'};
  mesures_video::ecrireDurees(un, sizeof un, k);
  EXPECT_EQ(un[0], '\0');
  mesures_video::ecrireDurees(nullptr, 0, k);  // nothing to write into
}

agent::CompteursEncodeur chaqueChamp(std::uint64_t base) {
  agent::CompteursEncodeur c;
  std::uint64_t v = base;
  c.entrees = v++;
  c.sorties = v++;
  c.enRetard = v++;
  c.refusees = v++;
  c.erreurs = v++;
  c.descenteUs = v++;
  c.preparationUs = v++;
  c.mesurees.nombre = v++;
  c.mesurees.totalUs = v++;
  for (auto& x : c.mesurees.cases) x = static_cast<std::uint32_t>(v++);
  c.illisibles = v++;
  c.nonLues = v++;
  c.constats.nombre = v++;
  c.constats.totalUs = v++;
  for (auto& x : c.constats.cases) x = static_cast<std::uint32_t>(v++);
  c.constatsNonLus = v++;
  c.anneauPlein = v++;
  return c;
}

TEST(CompteursEncodeur, DifferenceAndSumTouchEveryField) {
  const agent::CompteursEncodeur zero;
  const agent::CompteursEncodeur a = chaqueChamp(1);
  // A field left out of the sum would stay 0; one left out of the difference
  // would stay as it was.
  EXPECT_EQ(agent::plus(zero, a), a);
  EXPECT_EQ(agent::moins(a, a), zero);
  const agent::CompteursEncodeur b = chaqueChamp(5000);
  EXPECT_EQ(agent::moins(agent::plus(a, b), b), a);
  EXPECT_EQ(agent::plus(a, b).mesurees.cases[500], a.mesurees.cases[500] + b.mesurees.cases[500]);

  // A later reading minus an earlier one across a 32-bit bucket wrap.
  agent::CompteursEncodeur avant, apres;
  avant.constats.cases[7] = 0xFFFFFFF0u;
  apres.constats.cases[7] = 0x00000010u;
  avant.sorties = 10;
  apres.sorties = 25;
  const agent::CompteursEncodeur d = agent::moins(apres, avant);
  EXPECT_EQ(d.constats.cases[7], 0x20u);
  EXPECT_EQ(d.sorties, 15u);
}

}  // namespace

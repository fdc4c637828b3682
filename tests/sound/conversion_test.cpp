#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "banc_conversion.h"
#include "sound/conversion_frequence.h"

namespace {

const double kPi = std::acos(-1.0);

std::vector<float> ton(double frequence, double amplitude, std::uint32_t taux, std::size_t n,
                       std::size_t debut = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2 * kPi * frequence * double(i + debut) / taux));
  return v;
}

using test_son::convertirParPaquets;

double rms(const std::vector<float>& v, std::size_t debut, std::size_t fin) {
  double s = 0;
  for (std::size_t i = debut; i < fin; ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(fin - debut));
}

// Output samples that a stream of n input samples completes: output k sits at
// k x rate / 48000 input samples and needs the half window after it.
std::uint64_t sortiesAttendues(std::uint64_t n, std::uint32_t taux, std::uint32_t prises) {
  const std::uint64_t moitie = prises / 2;
  if (n < moitie + 1) return 0;
  const std::uint64_t l = n - 1 - moitie;
  return ((l + 1) * 48000 - 1) / taux + 1;
}

TEST(Conversion, TableSizesFollowTheRate) {
  struct Cas {
    std::uint32_t taux, prises;
  } cas[] = {{48000, 0}, {7999, 0}, {8000, 32}, {44100, 32}, {48001, 64}, {96000, 64},
             {96001, 96}, {144000, 96}, {192000, 128}, {336001, 256}, {384000, 256}};
  for (const Cas& c : cas) {
    audio::ConversionFrequence f(c.taux);
    EXPECT_EQ(f.prises(), c.prises) << c.taux;
    EXPECT_EQ(f.table().size(), std::size_t(257) * c.prises) << c.taux;
    EXPECT_EQ(f.identite(), c.prises == 0);
  }
  EXPECT_EQ(audio::ConversionFrequence(7999).frequenceSource(), 48000u);
}

TEST(Conversion, EveryPhaseHasUnitGainAtZeroHertz) {
  for (std::uint32_t taux : {8000u, 44100u, 96000u, 192000u, 384000u}) {
    audio::ConversionFrequence f(taux);
    for (std::uint32_t j = 0; j < 257; ++j) {
      const float* p = f.table().data() + std::size_t(j) * f.prises();
      const double s = std::accumulate(p, p + f.prises(), 0.0);
      ASSERT_NEAR(s, 1.0, 1e-6) << taux << " phase " << j;
    }
  }
}

TEST(Conversion, BesselSeriesMatchesKnownValues) {
  EXPECT_DOUBLE_EQ(audio::besselI0(0), 1.0);
  EXPECT_NEAR(audio::besselI0(6.0), 67.23440697647797, 1e-10);
  EXPECT_NEAR(audio::besselI0(1.0), 1.2660658777520082, 1e-13);
}

TEST(Conversion, IdentityCopiesAndEmptyInputGivesNothing) {
  audio::ConversionFrequence f(48000);
  std::vector<float> e{0.5f, -0.25f, 1.5f}, s{9.0f};
  f.convertir(e.data(), e.size(), s);
  EXPECT_EQ(s, e);
  f.convertir(nullptr, 0, s);
  EXPECT_TRUE(s.empty());
  audio::ConversionFrequence g(44100);
  g.convertir(nullptr, 0, s);
  EXPECT_TRUE(s.empty());
}

// A 1 kHz tone keeps its level and its phase: output n is the tone at
// n / 48000 s, with no delay.
TEST(Conversion, InBandToneKeepsLevelAndPhase) {
  for (std::uint32_t taux : {44100u, 96000u, 192000u, 37813u}) {
    audio::ConversionFrequence f(taux);
    const auto sortie = convertirParPaquets(f, ton(1000, 0.5, taux, taux));  // 1 s
    ASSERT_GT(sortie.size(), 47000u);
    double pire = 0;
    for (std::size_t n = 200; n < sortie.size(); ++n)
      pire = std::max(pire, std::fabs(sortie[n] - 0.5 * std::sin(2 * kPi * 1000.0 * n / 48000)));
    EXPECT_LT(pire, 1e-3) << taux;
    const double niveau = 20 * std::log10(rms(sortie, 200, sortie.size()) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(niveau, 0.0, 0.01) << taux;
  }
}

// Attenuation of tones past the cut-off, against the filter's own response
// computed from its formula (phase 0): 96 kHz at 30 kHz -73.2 dB, at 26 kHz
// -66.9 dB; 44.1 kHz at 21 kHz -17.1 dB; 192 kHz at 60 kHz -102 dB.
TEST(Conversion, OutOfBandTonesAreAttenuatedAsTheFilterImplies) {
  struct Cas {
    std::uint32_t taux;
    double frequence, attenuation, marge;
  } cas[] = {{96000, 30000, -73.2, 3.0}, {96000, 26000, -66.9, 3.0}, {44100, 21000, -17.05, 0.5},
             {192000, 60000, -102.0, 6.0}};
  for (const Cas& c : cas) {
    audio::ConversionFrequence f(c.taux);
    const auto sortie = convertirParPaquets(f, ton(c.frequence, 0.5, c.taux, c.taux / 2));
    const double db = 20 * std::log10(rms(sortie, 1000, sortie.size()) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(db, c.attenuation, c.marge) << c.taux << " Hz at " << c.frequence;
  }
}

// Ten minutes in packets: the count of outputs is exact and the tone is still
// in phase at the end, so the integer stepping does not drift.
TEST(Conversion, TenMinutesDoNotDrift) {
  const std::uint32_t taux = 44100;
  audio::ConversionFrequence f(taux);
  const std::size_t total = std::size_t(taux) * 600;
  std::vector<float> morceau, sortie;
  std::uint64_t produites = 0;
  std::vector<float> fin;
  for (std::size_t i = 0; i < total; i += 441) {
    const auto paquet = ton(1000, 0.5, taux, 441, i);
    f.convertir(paquet.data(), paquet.size(), morceau);
    if (total - i <= 441 * 20) fin.insert(fin.end(), morceau.begin(), morceau.end());
    produites += morceau.size();
  }
  EXPECT_EQ(produites, sortiesAttendues(total, taux, 32));
  double pire = 0;
  for (std::size_t k = 0; k < fin.size(); ++k) {
    const std::uint64_t n = produites - fin.size() + k;
    pire = std::max(pire, std::fabs(fin[k] - 0.5 * std::sin(2 * kPi * double(n % 48000) * 1000.0 / 48000)));
  }
  EXPECT_LT(pire, 1e-3);
}

TEST(Conversion, ResetStartsAFreshRun) {
  audio::ConversionFrequence f(44100), g(44100);
  const auto a = ton(1000, 0.5, 44100, 2000);
  std::vector<float> s1, s2;
  f.convertir(a.data(), 777, s1);
  f.reinitialiser();
  f.convertir(a.data(), a.size(), s1);
  g.convertir(a.data(), a.size(), s2);
  EXPECT_EQ(s1, s2);
}

}  // namespace

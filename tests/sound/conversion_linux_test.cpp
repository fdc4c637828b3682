// The converter against an independent transcription of its formulas in
// Python, and against sox as a second opinion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "banc_conversion.h"
#include "sound/conversion_frequence.h"
#include "support.h"

namespace {

const double kPi = std::acos(-1.0);

// Writes bare samples in the machine's byte order, with no header. The stream is closed on return,
// so the file is complete before another program opens it.
void ecrireF32(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
}
std::vector<float> lireF32(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> o((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The division drops a trailing incomplete sample. A missing file gives an empty vector, which
  // the callers' size checks then catch.
  std::vector<float> v(o.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), o.data(), v.size() * 4);
  return v;
}

std::vector<float> convertir(std::uint32_t taux, const std::vector<float>& e) {
  // A new converter for each call, so no filter history passes from one signal to the next.
  audio::ConversionFrequence c(taux);
  return test_son::convertirParPaquets(c, e);
}

// A signal that exercises every phase: two tones, a sweep and noise.
std::vector<float> signal(std::uint32_t taux, std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t graine = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    // The fixed seed and the wrap of unsigned arithmetic give the same noise on each run.
    graine = graine * 1103515245u + 12345u;
    const double bruit = (double((graine >> 8) & 0xFFFF) / 65535.0 - 0.5) * 0.2;
    const double t = double(i) / taux;
    // The amplitudes add up to at most 0.8, so nothing reaches full scale. The sweep's frequency
    // is 100 + 16000 t, which goes from 100 to 4100 Hz over a quarter of a second.
    v[i] = static_cast<float>(0.3 * std::sin(2 * kPi * 997 * t) + 0.2 * std::sin(2 * kPi * 15013 * t) +
                              0.2 * std::sin(2 * kPi * (100 + 8000 * t) * t) + bruit);
  }
  return v;
}

TEST(ConversionOracle, MatchesTheIndependentTranscriptionWithinOneLsb) {
  test::DossierTemporaire d;
  const std::string script = std::string(ORVANE_SOURCE_DIR) + "/tests/sound/oracle_48k.py";
  // Besides the usual rates, 37813 and 96001 have no simple ratio to 48000, and 48000 covers the
  // path without conversion.
  for (std::uint32_t taux : {44100u, 48000u, 96000u, 192000u, 37813u, 96001u}) {
    const auto e = signal(taux, taux / 4);
    ecrireF32(d / "in.f32", e);
    const std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(taux) + " " +
                            (d / "in.f32").string() + " " + (d / "out.f32").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto attendu = lireF32(d / "out.f32");
    const auto obtenu = convertir(taux, e);
    // Must stop the test here, as the loop below indexes both vectors with one size.
    ASSERT_EQ(obtenu.size(), attendu.size()) << taux;
    double pire = 0;
    for (std::size_t i = 0; i < obtenu.size(); ++i)
      pire = std::max(pire, std::fabs(double(obtenu[i]) - attendu[i]));
    // One step of the 16-bit scale.
    EXPECT_LE(pire, 1.0 / 32767) << taux;
  }
}

// sox's own high-quality converter on a 10 s tone: not bit-exact, but the
// difference stays below -50 dB of the tone.
TEST(ConversionOracle, AgreesWithSoxOnATenSecondTone) {
  if (std::system("command -v sox > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox absent";
  test::DossierTemporaire d;
  const std::uint32_t taux = 44100;
  std::vector<float> e(taux * 10);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * i / taux));
  ecrireF32(d / "in.f32", e);
  // The files have no header, so rate and channels are given for both. -D turns off dither, which
  // would add random noise to the comparison.
  const std::string cmd = "sox -D -t f32 -r 44100 -c 1 " + (d / "in.f32").string() + " -t f32 -r 48000 -c 1 " +
                          (d / "sox.f32").string() + " rate -v 2> /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto sox = lireF32(d / "sox.f32");
  const auto nous = convertir(taux, e);
  // About 480000 samples are expected. A short output would leave little to compare once 4800
  // samples, or 100 ms, are cut from each end.
  ASSERT_GT(sox.size(), 470000u);
  // Away from both ends, where each converter handles the edges its own way.
  double diff = 0, ref = 0;
  for (std::size_t i = 4800; i < std::min(sox.size(), nous.size()) - 4800; ++i) {
    diff += (double(nous[i]) - sox[i]) * (double(nous[i]) - sox[i]);
    ref += double(sox[i]) * sox[i];
  }
  // A ratio of energies, hence the factor 10: -50 dB means the difference holds less than 1/100000
  // of the tone's energy.
  const double db = 10 * std::log10(diff / ref);
  std::printf("difference with sox: %.1f dB\n", db);
  EXPECT_LT(db, -50.0);
}

}  // namespace

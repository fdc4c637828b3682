// CPU path of the NV12 conversion against libyuv doing the same work and
// against the memory floor: conversion only at 1920x1080, and scale + convert
// from 2560x1440 and 3840x2160 down to 1920x1080. libyuv's results are not
// bit-exact with ours (its box filter and colour constants differ); only the
// speed is compared. Rates are source megapixels per second.
//
// A captured image arrives from the staging copy, not from the cache: every
// row works through a ring of source and output buffers larger than the last
// level cache, so each call reads its source cold. "Plancher" is that floor:
// one AVX2 read of every source byte and one write of every output byte,
// interleaved row by row as the conversion does, nothing computed, written
// to be as fast as such a pass can be here.
#include <benchmark/benchmark.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "video/conversion_cpu.h"

namespace {

constexpr int kL = 1920, kH = 1080;
// Well past any last-level cache of a desktop or server processor.
constexpr std::size_t kOctetsAnneau = std::size_t{256} << 20;

std::vector<std::uint8_t> source(int l, int h) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(l) * h * 4);
  std::mt19937 rng(42);
  // A desktop-like image: flat areas with some noise, not pure noise.
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::uint8_t>(((i / 4096) * 37) ^ (rng() & 15));
  return v;
}

// Copies of one source image and as many outputs, used in turn.
struct Anneau {
  std::vector<std::vector<std::uint8_t>> sources, sorties;
  std::size_t suivant = 0;

  Anneau(int l, int h, std::size_t tailleSortie) {
    const auto image = source(l, h);
    const std::size_t n =
        std::max<std::size_t>(2, kOctetsAnneau / (image.size() + tailleSortie) + 1);
    sources.assign(n, image);
    sorties.assign(n, std::vector<std::uint8_t>(tailleSortie, 0));
  }
  std::size_t prendre() {
    const std::size_t i = suivant;
    suivant = (suivant + 1) % sources.size();
    return i;
  }
};

void compter(benchmark::State& etat, int l, int h) {
  etat.counters["Mpx/s"] = benchmark::Counter(
      static_cast<double>(l) * h * static_cast<double>(etat.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

#if defined(__x86_64__) || defined(__i386__)
// Reads `lignes` source rows of `octetsLigne` bytes and writes `sortie` bytes,
// each row followed by its share of the output. Four loads in flight per
// step, and the stores write a value that does not wait for them, so that
// neither stream holds the other up. No software prefetch: on a plain
// sequential pass the hardware's does better (measured: asking 1 KiB or two
// rows ahead, or reading two rows side by side, were all 5-15 % slower).
__attribute__((target("avx2"))) void lireEtEcrire(const std::uint8_t* src,
                                                  std::size_t octetsLigne, int lignes,
                                                  std::uint8_t* sortie, std::size_t octetsSortie) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t ecrit = 0;
  for (int r = 0; r < lignes; ++r) {
    const std::uint8_t* p = src + static_cast<std::size_t>(r) * octetsLigne;
    std::size_t i = 0;
    for (; i + 128 <= octetsLigne; i += 128) {
      a0 = _mm256_or_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
      a1 = _mm256_or_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
      a2 = _mm256_or_si256(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
      a3 = _mm256_or_si256(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    for (; i + 32 <= octetsLigne; i += 32)
      a0 = _mm256_or_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    const __m256i v = _mm256_set1_epi8(static_cast<char>(r));
    const std::size_t fin =
        octetsSortie * static_cast<std::size_t>(r + 1) / lignes & ~std::size_t{31};
    for (; ecrit < fin; ecrit += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sortie + ecrit), v);
  }
  const __m256i acc = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
  for (; ecrit < octetsSortie; ++ecrit)
    sortie[ecrit] = static_cast<std::uint8_t>(_mm256_extract_epi8(acc, 0));
  benchmark::DoNotOptimize(acc);
}

void Plancher(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  Anneau anneau(l, h, agent::tailleNv12({kL, kH}));
  for (auto _ : etat) {
    const std::size_t i = anneau.prendre();
    lireEtEcrire(anneau.sources[i].data(), static_cast<std::size_t>(l) * 4, h,
                 anneau.sorties[i].data(), anneau.sorties[i].size());
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}
#endif

void Nous(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  Anneau anneau(l, h, agent::tailleNv12({kL, kH}));
  agent::TravailReduction travail;
  for (auto _ : etat) {
    const std::size_t i = anneau.prendre();
    const bool ok = agent::preparerNv12SurProcesseur(
        anneau.sources[i].data(), static_cast<std::size_t>(l) * 4, l, h, {kL, kH}, travail,
        anneau.sorties[i].data(), anneau.sorties[i].size());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}

void NousScalaire(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  Anneau anneau(l, h, agent::tailleNv12({kL, kH}));
  agent::TravailReduction travail;
  namespace d = agent::conversion_cpu_detail;
  for (auto _ : etat) {
    const std::size_t i = anneau.prendre();
    const std::uint8_t* src = anneau.sources[i].data();
    std::uint8_t* nv12 = anneau.sorties[i].data();
    if (l == kL && h == kH) {
      d::nv12Scalaire(src, static_cast<std::size_t>(l) * 4, kL, kH, nv12);
    } else {
      d::reduireScalaire(src, static_cast<std::size_t>(l) * 4, l, h, kL, kH, travail);
      d::nv12Scalaire(travail.image.data(), kL * 4, kL, kH, nv12);
    }
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}

void Libyuv(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  Anneau anneau(l, h, agent::tailleNv12({kL, kH}));
  std::vector<std::uint8_t> reduite(static_cast<std::size_t>(kL) * kH * 4);
  for (auto _ : etat) {
    const std::size_t i = anneau.prendre();
    const std::uint8_t* a = anneau.sources[i].data();
    std::uint8_t* y = anneau.sorties[i].data();
    std::uint8_t* uv = y + kL * kH;
    if (l != kL || h != kH) {
      libyuv::ARGBScale(a, l * 4, l, h, reduite.data(), kL * 4, kL, kH, libyuv::kFilterBox);
      a = reduite.data();
    }
    libyuv::ARGBToNV12(a, kL * 4, y, kL, uv, kL, kL, kH);
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}

#if defined(__x86_64__) || defined(__i386__)
double secondesProcesseur() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The ratios of the targets measured in one time window: each iteration
// runs the floor, our conversion and libyuv's once each, on cold buffers,
// so that a busy machine weighs on all three alike. Each is timed by the
// thread's own processor time, which a core shared with other work does not
// inflate. "rapport_plancher" is ours / floor, "gain_libyuv" libyuv / ours.
void Rapports(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  Anneau anneau(l, h, agent::tailleNv12({kL, kH}));
  agent::TravailReduction travail;
  std::vector<std::uint8_t> reduite(static_cast<std::size_t>(kL) * kH * 4);
  double tPlancher = 0, tNous = 0, tLibyuv = 0;
  for (auto _ : etat) {
    const double t0 = secondesProcesseur();
    std::size_t i = anneau.prendre();
    lireEtEcrire(anneau.sources[i].data(), static_cast<std::size_t>(l) * 4, h,
                 anneau.sorties[i].data(), anneau.sorties[i].size());
    benchmark::ClobberMemory();
    const double t1 = secondesProcesseur();
    i = anneau.prendre();
    benchmark::DoNotOptimize(agent::preparerNv12SurProcesseur(
        anneau.sources[i].data(), static_cast<std::size_t>(l) * 4, l, h, {kL, kH}, travail,
        anneau.sorties[i].data(), anneau.sorties[i].size()));
    benchmark::ClobberMemory();
    const double t2 = secondesProcesseur();
    i = anneau.prendre();
    const std::uint8_t* a = anneau.sources[i].data();
    std::uint8_t* y = anneau.sorties[i].data();
    if (l != kL || h != kH) {
      libyuv::ARGBScale(a, l * 4, l, h, reduite.data(), kL * 4, kL, kH, libyuv::kFilterBox);
      a = reduite.data();
    }
    libyuv::ARGBToNV12(a, kL * 4, y, kL, y + kL * kH, kL, kL, kH);
    benchmark::ClobberMemory();
    const double t3 = secondesProcesseur();
    tPlancher += t1 - t0;
    tNous += t2 - t1;
    tLibyuv += t3 - t2;
  }
  const double n = static_cast<double>(etat.iterations());
  etat.counters["plancher_ms"] = tPlancher / n * 1e3;
  etat.counters["nous_ms"] = tNous / n * 1e3;
  etat.counters["libyuv_ms"] = tLibyuv / n * 1e3;
  etat.counters["rapport_plancher"] = tNous / tPlancher;
  etat.counters["gain_libyuv"] = tLibyuv / tNous;
}
#endif

void Tailles(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
}

#if defined(__x86_64__) || defined(__i386__)
BENCHMARK(Plancher)->Apply(Tailles);
BENCHMARK(Rapports)->Apply(Tailles);
#endif
BENCHMARK(Nous)->Apply(Tailles);
BENCHMARK(Libyuv)->Apply(Tailles);
BENCHMARK(NousScalaire)->Apply(Tailles);

}  // namespace

BENCHMARK_MAIN();

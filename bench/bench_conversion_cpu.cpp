// CPU path of the NV12 conversion against libyuv doing the same work:
// conversion only at 1920x1080, and scale + convert from 2560x1440 and
// 3840x2160 down to 1920x1080. libyuv's results are not bit-exact with ours
// (its box filter and colour constants differ); only the speed is compared.
// Rates are source megapixels per second.
#include <benchmark/benchmark.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <random>
#include <vector>

#include "video/conversion_cpu.h"

namespace {

constexpr int kL = 1920, kH = 1080;

std::vector<std::uint8_t> source(int l, int h) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(l) * h * 4);
  std::mt19937 rng(42);
  // A desktop-like image: flat areas with some noise, not pure noise.
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::uint8_t>(((i / 4096) * 37) ^ (rng() & 15));
  return v;
}

void compter(benchmark::State& etat, int l, int h) {
  etat.counters["Mpx/s"] = benchmark::Counter(
      static_cast<double>(l) * h * static_cast<double>(etat.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

void Nous(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  const auto src = source(l, h);
  std::vector<std::uint8_t> nv12(agent::tailleNv12({kL, kH}));
  agent::TravailReduction travail;
  for (auto _ : etat) {
    const bool ok = agent::preparerNv12SurProcesseur(src.data(), static_cast<std::size_t>(l) * 4,
                                                     l, h, {kL, kH}, travail, nv12.data(),
                                                     nv12.size());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}

void NousScalaire(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  const auto src = source(l, h);
  std::vector<std::uint8_t> nv12(agent::tailleNv12({kL, kH}));
  agent::TravailReduction travail;
  namespace d = agent::conversion_cpu_detail;
  for (auto _ : etat) {
    if (l == kL && h == kH) {
      d::nv12Scalaire(src.data(), static_cast<std::size_t>(l) * 4, kL, kH, nv12.data());
    } else {
      d::reduireScalaire(src.data(), static_cast<std::size_t>(l) * 4, l, h, kL, kH, travail);
      d::nv12Scalaire(travail.image.data(), kL * 4, kL, kH, nv12.data());
    }
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}

void Libyuv(benchmark::State& etat) {
  const int l = static_cast<int>(etat.range(0)), h = static_cast<int>(etat.range(1));
  const auto src = source(l, h);
  std::vector<std::uint8_t> reduite(static_cast<std::size_t>(kL) * kH * 4);
  std::vector<std::uint8_t> nv12(agent::tailleNv12({kL, kH}));
  std::uint8_t* y = nv12.data();
  std::uint8_t* uv = nv12.data() + kL * kH;
  for (auto _ : etat) {
    const std::uint8_t* a = src.data();
    if (l != kL || h != kH) {
      libyuv::ARGBScale(src.data(), l * 4, l, h, reduite.data(), kL * 4, kL, kH,
                        libyuv::kFilterBox);
      a = reduite.data();
    }
    libyuv::ARGBToNV12(a, kL * 4, y, kL, uv, kL, kL, kH);
    benchmark::ClobberMemory();
  }
  compter(etat, l, h);
}

void Tailles(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
}

BENCHMARK(Nous)->Apply(Tailles);
BENCHMARK(Libyuv)->Apply(Tailles);
BENCHMARK(NousScalaire)->Apply(Tailles);

}  // namespace

BENCHMARK_MAIN();

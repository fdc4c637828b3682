// Cost of the Media Foundation encoding loop over the OpenH264 stand-in,
// against OpenH264 called directly in the same run, per 1080p frame.
//
//   Direct            OpenH264 alone on ready I420 pictures
//   DirectConverti    what the loop must do anyway: BGRA to NV12 (the shared
//                     converter's CPU conversion), NV12 to I420, OpenH264
//   Boucle            the encoder's encoder() call: preparation, stamps,
//                     orders, submission, drain, key-picture test, callback
//
// The loop's overhead is Boucle / DirectConverti (goal <= 1.1).
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "video/conversion_cpu.h"
#include "video/encodeur_mf.h"
#include "video/encodeur_mf_openh264_linux.h"
#include "video/texture_linux.h"

namespace {

// Encodes the same cycle of 16 synthetic 1080p pictures by three routes, so that their times per
// frame can be compared. The two direct routes share one way of opening OpenH264 and one encode
// call, and differ in whether the conversion to I420 happens before the timed loop or inside it.
// The third goes through the Media Foundation encoder, in its synchronous and asynchronous modes,
// starting from the same BGRA textures.
constexpr int kL = 1920, kH = 1080, kImages = 16, kKbps = 10000;

// A moving pattern, one texture per image of the cycle.
const std::vector<video::Texture>& images() {
  // Built on the first call and kept for the life of the process, so all the benchmarks read the
  // same pictures.
  static std::vector<video::Texture> v = [] {
    std::vector<video::Texture> r(kImages);
    for (int n = 0; n < kImages; ++n) {
      video::dimensionner(r[n], kL, kH);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kL; ++x) {
          // Rows are pas bytes apart, which need not equal 4 * kL, so the row offset goes through
          // pas.
          std::uint8_t* p = r[n].pixels.data() + static_cast<std::size_t>(y) * r[n].pas + 4 * x;
          // The divisor leaves room for the shift of the last image: x = 1919 and n = 15 give 2054
          // * 255 / 2120 = 247, so the ramp never wraps past 255.
          p[0] = static_cast<std::uint8_t>((x + 9 * n) * 255 / (kL + 200));
          p[1] = static_cast<std::uint8_t>((y + 5 * n) * 255 / (kH + 200));
          p[2] = static_cast<std::uint8_t>(128 + 60 * std::sin((x + y + 12 * n) * 0.02));
          p[3] = 255;
        }
    }
    return r;
  }();
  return v;
}

// The caller owns the encoder and ends it with Uninitialize, then WelsDestroySVCEncoder.
ISVCEncoder* ouvrirOpenH264() {
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  SEncParamExt p;
  // p is declared without initial values, so the library's defaults go in before the loop's own
  // settings, and InitializeExt comes after both.
  e->GetDefaultParams(&p);
  // The stand-in's own parameters, as the loop opens it.
  mf::parametresOpenH264(p, kL, kH, 30, kKbps * 1000, kKbps * 1500, 3000, 0);
  e->InitializeExt(&p);
  return e;
}

struct I420 {
  std::vector<std::uint8_t> y, u, v;
};

// Copies the luma plane whole and splits the interleaved chroma into 960 * 540 = 518400 samples
// per plane; i = 1 takes bytes 2 and 3 of the chroma. A reused I420 keeps its storage, so later
// calls do not allocate.
void nv12VersI420(const std::uint8_t* nv12, I420& s) {
  s.y.assign(nv12, nv12 + kL * kH);
  s.u.resize(kL / 2 * kH / 2);
  s.v.resize(kL / 2 * kH / 2);
  const std::uint8_t* c = nv12 + kL * kH;
  for (int i = 0; i < kL / 2 * kH / 2; ++i) {
    s.u[i] = c[2 * i];
    s.v[i] = c[2 * i + 1];
  }
}

std::size_t encoderDirect(ISVCEncoder* e, I420& s, long long t) {
  SSourcePicture p{};
  p.iColorFormat = videoFormatI420;
  p.iPicWidth = kL;
  p.iPicHeight = kH;
  p.iStride[0] = kL;
  p.iStride[1] = p.iStride[2] = kL / 2;
  // The encoder is given pointers into s, not copies, so s must stay alive and unresized during
  // EncodeFrame.
  p.pData[0] = s.y.data();
  p.pData[1] = s.u.data();
  p.pData[2] = s.v.data();
  p.uiTimeStamp = t;
  SFrameBSInfo info{};
  e->EncodeFrame(&p, &info);
  return static_cast<std::size_t>(info.iFrameSizeInBytes);
}

void Direct(benchmark::State& etat) {
  // All 16 pictures are converted ahead of the loop, which leaves only the encode call in the
  // measured time.
  std::vector<I420> pretes(kImages);
  agent::TravailReduction travail;
  std::vector<std::uint8_t> nv12(agent::tailleNv12({kL, kH}));
  for (int n = 0; n < kImages; ++n) {
    const auto& t = images()[n];
    agent::preparerNv12SurProcesseur(t.pixels.data(), t.pas, kL, kH, {kL, kH}, travail, nv12.data(),
                                     nv12.size());
    nv12VersI420(nv12.data(), pretes[n]);
  }
  ISVCEncoder* e = ouvrirOpenH264();
  long long i = 0;
  for (auto _ : etat) {
    // The picture index wraps but the timestamp keeps rising, 33 ms a frame for 30 images/s: i =
    // 16 sends picture 0 again, stamped 528.
    benchmark::DoNotOptimize(encoderDirect(e, pretes[i % kImages], i * 33));
    ++i;
  }
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
}

void DirectConverti(benchmark::State& etat) {
  agent::TravailReduction travail;
  std::vector<std::uint8_t> nv12(agent::tailleNv12({kL, kH}));
  I420 s;
  ISVCEncoder* e = ouvrirOpenH264();
  long long i = 0;
  for (auto _ : etat) {
    const auto& t = images()[i % kImages];
    agent::preparerNv12SurProcesseur(t.pixels.data(), t.pas, kL, kH, {kL, kH}, travail, nv12.data(),
                                     nv12.size());
    // Conversion and split are timed here, with nv12 and s reused from frame to frame.
    nv12VersI420(nv12.data(), s);
    benchmark::DoNotOptimize(encoderDirect(e, s, i * 33));
    ++i;
  }
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
}

void Boucle(benchmark::State& etat, mf::TransformOpenH264::Mode mode) {
  // The platform, memory, converter and device are declared before enc, hence destroyed after it.
  auto plateforme = mf::creerPlateformeLinux(mode);
  agent::MemoirePlafonds memoire;
  std::shared_ptr<agent::ConvertisseurNv12> conv;
  video::Appareil appareil;
  auto enc = agent::ouvrirEncodeurMediaFoundation(*plateforme, memoire, &appareil, {kL, kH}, kL,
                                                  kH, 30, kKbps, false, 1, conv);
  if (!enc) {
    etat.SkipWithError("encodeur non ouvert");
    return;
  }
  std::size_t octets = 0;
  // The callback only adds up sizes, which keeps its own cost out of the comparison.
  const agent::SurSortie surSortie = [&](const std::uint8_t*, std::size_t n,
                                         const agent::InfoSortie&) { octets += n; };
  // encoder() reads the texture but never writes it.
  auto& textures = const_cast<std::vector<video::Texture>&>(images());
  long long i = 0;
  for (auto _ : etat) {
    enc->encoder(&textures[i % kImages], surSortie, {});
    ++i;
  }
  benchmark::DoNotOptimize(octets);
}

void BoucleSynchrone(benchmark::State& e) { Boucle(e, mf::TransformOpenH264::Mode::synchrone); }
void BoucleAsynchrone(benchmark::State& e) { Boucle(e, mf::TransformOpenH264::Mode::asynchrone); }

BENCHMARK(Direct)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DirectConverti)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BoucleSynchrone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BoucleAsynchrone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

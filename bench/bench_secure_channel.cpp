// Cost of the session's datagram path (seal and open of a full video
// fragment, with and without the routing tag) and of one responder handshake.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "trust/noise.h"
#include "port/primitives.h"
#include "trust/secure_channel.h"

namespace {

struct Paire {
  std::array<std::uint8_t, 32> k1{}, k2{}, kr{};
  secure::Channel a, b;
  Paire() {
    k1.fill(1);
    k2.fill(2);
    kr.fill(3);
    a.arm(k1.data(), k2.data(), 1, 2, kr.data());
    b.arm(k2.data(), k1.data(), 2, 1, kr.data());
  }
};

void BM_Sceller(benchmark::State& state) {
  Paire p;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const secure::Vers vers = static_cast<secure::Vers>(state.range(1));
  std::vector<std::uint8_t> d(n + secure::kSurcout, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(p.a.seal(d.data(), d.size(), n, 2, vers));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sceller)->Args({1225, 0})->Args({1225, 1})->Args({64, 0});

void BM_ScellerOuvrir(benchmark::State& state) {
  Paire p;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> d(n + secure::kSurcout, 0x5a);
  std::size_t lu = 0;
  for (auto _ : state) {
    p.a.seal(d.data(), d.size(), n, 1, secure::kViaRelais);
    benchmark::DoNotOptimize(p.b.open(d.data(), d.size(), 1, lu));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScellerOuvrir)->Arg(1225)->Arg(64);

void BM_PoigneeDeMainRepondeur(benchmark::State& state) {
  noise::Octets sI(32, 7), sR(32, 9), eI(32, 11), pubR(32);
  crypto::x25519_public(pubR.data(), sR.data());
  const noise::Octets m1 = noise::Handshake::initiator(sI, pubR, eI).write_message1({});
  for (auto _ : state) {
    noise::Octets e(32);
    crypto::x25519_generate_secret(e.data());
    auto rep = noise::Handshake::responder(sR, e);
    rep.read_message1(m1);
    benchmark::DoNotOptimize(rep.write_message2({}));
    benchmark::DoNotOptimize(rep.split());
  }
}
BENCHMARK(BM_PoigneeDeMainRepondeur);

}  // namespace

BENCHMARK_MAIN();

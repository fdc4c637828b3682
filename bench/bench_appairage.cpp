// Cost of the PC's side of one pairing exchange: the map alone, the
// generator (hash, reduction, map) and the whole responder step of the
// rendezvous (generator, two X25519, ISK, keys, sealing the PC card).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "trust/cpace.h"
#include "trust/elligator.h"
#include "port/primitives.h"
#include "trust/rendezvous.h"

namespace {

void BM_ElligatorMap(benchmark::State& state) {
  std::uint8_t v[32];
  crypto::aleatoire(v, sizeof v);
  for (auto _ : state) {
    crypto_elligator_map(v, v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ElligatorMap);

void BM_Generateur(benchmark::State& state) {
  const std::uint8_t ci[] = "Orvane/pair/cpace/v1";
  const std::uint8_t prs[] = "0A2BC1D4";
  std::uint8_t sid[16] = {}, g[32];
  for (auto _ : state) {
    cpace::generateur(g, ci, sizeof ci - 1, prs, sizeof prs - 1, sid, sizeof sid);
    benchmark::DoNotOptimize(g);
    ++sid[0];
  }
}
BENCHMARK(BM_Generateur);

void BM_EchangeQr(benchmark::State& state) {
  appairage::RendezVousPC rdv(
      [](std::uint8_t* p, std::size_t n) {
        crypto::aleatoire(p, n);
        return true;
      },
      [](const std::string&) {});
  const std::vector<std::uint8_t> pub(32, 0x42);
  const auto o = rdv.ouvrir("7", cpace::carte_du_pc(pub.data(), "Bureau", "Windows 11", "maison"));
  std::vector<std::uint8_t> ya(32), secret(32), sid(16);
  crypto::aleatoire(secret.data(), secret.size());
  crypto::x25519_public(ya.data(), secret.data());
  for (auto _ : state) {
    ++sid[0];
    auto r = rdv.echange(sid, "qr", ya);
    benchmark::DoNotOptimize(r.b.data());
  }
  benchmark::DoNotOptimize(o.ok);
}
BENCHMARK(BM_EchangeQr);

}  // namespace

BENCHMARK_MAIN();

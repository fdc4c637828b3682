// Cost of the session's datagram path (seal and open of a full video
// fragment, with and without the routing tag) and of one responder handshake
// beside the X25519 work it is made of; the SHA-256 that serves the
// handshake's hashing, on each compression, beside mbedTLS's.
#include <benchmark/benchmark.h>
#include <mbedtls/sha256.h>

#include <sodium.h>

#include <array>
#include <chrono>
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

// The relay route against the bare AEAD, in the same run: a 1200-byte
// datagram (payload 1200 - kSurcout bytes, its 17-byte header as associated
// data) sealed by the channel, routing tag included, then the same payload
// and header through libsodium's ChaCha20-Poly1305 alone. Batches alternate
// so that both see the same machine; "rapport" is channel / bare.
void BM_RelaisContreAeadBrut(benchmark::State& state) {
  Paire p;
  constexpr std::size_t kDatagramme = 1200;
  constexpr std::size_t n = kDatagramme - secure::kSurcout;
  constexpr int kLot = 256;
  std::vector<std::uint8_t> d(kDatagramme, 0x5a), brut(kDatagramme, 0x5a);
  std::uint8_t nonce[12] = {}, tag[16];
  unsigned long long lt = 0;
  double tCanal = 0, tBrut = 0;
  using Horloge = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Horloge::now();
    for (int i = 0; i < kLot; ++i)
      benchmark::DoNotOptimize(p.a.seal(d.data(), d.size(), n, 2, secure::kViaRelais));
    const auto t1 = Horloge::now();
    for (int i = 0; i < kLot; ++i) {
      nonce[4] = static_cast<std::uint8_t>(i);
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          brut.data() + secure::kEntete, tag, &lt, brut.data() + secure::kEntete, n, brut.data(),
          secure::kEntete, nullptr, nonce, p.k1.data());
      benchmark::DoNotOptimize(tag);
    }
    const auto t2 = Horloge::now();
    tCanal += std::chrono::duration<double>(t1 - t0).count();
    tBrut += std::chrono::duration<double>(t2 - t1).count();
  }
  const double lots = static_cast<double>(state.iterations()) * kLot;
  state.counters["canal_ns"] = tCanal / lots * 1e9;
  state.counters["brut_ns"] = tBrut / lots * 1e9;
  state.counters["rapport"] = tCanal / tBrut;
}
BENCHMARK(BM_RelaisContreAeadBrut)->Repetitions(5)->ReportAggregatesOnly(false);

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

// One responder handshake (message 1 read, message 2 written, keys split)
// against the curve work no responder can avoid: four X25519 (es, ss, ee,
// se) and the ephemeral public key, by libsodium alone. Argument 1 hands the
// handshake the static pair made once, as the identity does; argument 0
// gives it the bare secret, so that it derives the public key each time.
// Batches alternate as above; "rapport" is handshake / floor and "en_x25519"
// the handshake in crypto_scalarmult calls.
void BM_RepondeurContrePlancherCourbe(benchmark::State& state) {
  const bool paireFaite = state.range(0) != 0;
  noise::Octets sI(32, 7), sR(32, 9), eI(32, 11), pubR(32);
  crypto::x25519_public(pubR.data(), sR.data());
  const noise::PaireStatique paire(sR);
  const noise::Octets m1 = noise::Handshake::initiator(sI, pubR, eI).write_message1({});
  constexpr int kLot = 16;
  std::uint8_t e[32], q[32];
  crypto::x25519_generate_secret(e);
  // The points a responder meets: the phone's ephemeral and static keys.
  const std::uint8_t* const points[] = {m1.data(), pubR.data(), m1.data(), pubR.data()};
  double tRep = 0, tPlancher = 0, tX25519 = 0;
  using Horloge = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Horloge::now();
    for (int i = 0; i < kLot; ++i) {
      noise::Octets eph(32);
      crypto::x25519_generate_secret(eph.data());
      auto rep = paireFaite ? noise::Handshake::responder(paire, std::move(eph))
                            : noise::Handshake::responder(sR, std::move(eph));
      rep.read_message1(m1);
      benchmark::DoNotOptimize(rep.write_message2({}));
      benchmark::DoNotOptimize(rep.split());
    }
    const auto t1 = Horloge::now();
    for (int i = 0; i < kLot; ++i) {
      for (const std::uint8_t* point : points) {
        benchmark::DoNotOptimize(crypto_scalarmult(q, e, point));
        benchmark::ClobberMemory();
      }
      benchmark::DoNotOptimize(crypto_scalarmult_base(q, e));
      benchmark::ClobberMemory();
    }
    const auto t2 = Horloge::now();
    for (int i = 0; i < kLot; ++i) {
      benchmark::DoNotOptimize(crypto_scalarmult(q, e, pubR.data()));
      benchmark::ClobberMemory();
    }
    const auto t3 = Horloge::now();
    tRep += std::chrono::duration<double>(t1 - t0).count();
    tPlancher += std::chrono::duration<double>(t2 - t1).count();
    tX25519 += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations()) * kLot;
  state.counters["repondeur_us"] = tRep / n * 1e6;
  state.counters["plancher_us"] = tPlancher / n * 1e6;
  state.counters["x25519_us"] = tX25519 / n * 1e6;
  state.counters["rapport"] = tRep / tPlancher;
  state.counters["en_x25519"] = tRep / tX25519;
}
BENCHMARK(BM_RepondeurContrePlancherCourbe)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A Noise mix_hash's input (h and a 32-byte key: 64 bytes, two compressions
// with the padding). 0: the processor's compression, 1: the portable one,
// 2: mbedTLS.
void BM_CondenseSha256(benchmark::State& state) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(state.range(1)), 0x5a);
  std::uint8_t out[32];
  const auto forme = state.range(0) == 1 ? crypto::detail::FormeSha256::Portable
                                         : crypto::detail::FormeSha256::Choisie;
  for (auto _ : state) {
    if (state.range(0) == 2) {
      mbedtls_sha256(m.data(), m.size(), out, 0);
    } else {
      crypto::Sha256 h(forme);
      h.ajouter(m.data(), m.size());
      h.terminer(out);
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_CondenseSha256)->ArgsProduct({{0, 1, 2}, {64, 1200}});

}  // namespace

BENCHMARK_MAIN();

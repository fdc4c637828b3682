// Sealing and opening one session datagram: the AEAD runs on every packet,
// so its cost per byte bounds the video bitrate one core can carry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "port/primitives.h"

namespace {

// Times sealing and opening at payloads of 64, 1200 and 1400 bytes, then one X25519 shared-secret
// computation. Keys, nonce and buffers are set up before each timed loop, so the loop holds the
// primitive call alone. The throughput counts payload bytes only, leaving out the 24 bytes of
// associated data and the 16-byte tag. Sealing works in place, so each pass encrypts the output of
// the one before.
void BM_AeadEncrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> cle(32, 1), nonce(12, 2), ad(24, 3), buf(n, 4), tag(16);
  for (auto _ : state) {
    crypto::aead_encrypt(buf.data(), tag.data(), cle.data(), nonce.data(), ad.data(), ad.size(),
                         buf.data(), n);
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AeadEncrypt)->Arg(64)->Arg(1200)->Arg(1400);

void BM_AeadDecrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> cle(32, 1), nonce(12, 2), ad(24, 3), clair(n, 4), chiffre(n), tag(16),
      sortie(n);
  // Sealed once, before the timed loop: opening writes to sortie, so chiffre and tag still match
  // on the next pass.
  crypto::aead_encrypt(chiffre.data(), tag.data(), cle.data(), nonce.data(), ad.data(), ad.size(),
                       clair.data(), n);
  for (auto _ : state) {
    const bool ok = crypto::aead_decrypt(sortie.data(), cle.data(), nonce.data(), tag.data(),
                                         ad.data(), ad.size(), chiffre.data(), n);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AeadDecrypt)->Arg(64)->Arg(1200)->Arg(1400);

void BM_X25519(benchmark::State& state) {
  std::uint8_t s[32], p[32], out[32];
  crypto::x25519_generate_secret(s);
  crypto::x25519_public(p, s);
  for (auto _ : state) {
    crypto::x25519(out, s, p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519);

}  // namespace

BENCHMARK_MAIN();

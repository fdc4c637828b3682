#include "trust/routing_tag.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#define ORVANE_SHA_X86 1
#endif

#include "port/primitives.h"

namespace crypto {
namespace {

constexpr std::size_t kBloc = 64;

constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t rotd(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The big-endian bit length of a hashed text in the last 8 bytes of its
// final block.
void longueurEnBits(std::uint8_t bloc[kBloc], std::uint64_t octets) {
  const std::uint64_t bits = octets * 8;
  for (int i = 0; i < 8; ++i) bloc[kBloc - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void versOctets(const std::uint32_t etat[8], std::uint8_t out[32]) {
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(etat[i] >> (24 - 8 * j));
}

// SHA-256 of `n` bytes that follow one already-processed 64-byte block,
// continuing from `depart`.
void finir(const std::uint32_t depart[8], const std::uint8_t* data, std::size_t n,
           std::uint8_t out[32]) {
  std::uint32_t etat[8];
  std::memcpy(etat, depart, sizeof etat);
  const std::uint64_t total = kBloc + n;
  while (n >= kBloc) {
    detail::compresserSha256(etat, data);
    data += kBloc;
    n -= kBloc;
  }
  std::uint8_t bloc[kBloc] = {};
  std::memcpy(bloc, data, n);
  bloc[n] = 0x80;
  if (n > kBloc - 9) {
    detail::compresserSha256(etat, bloc);
    std::memset(bloc, 0, sizeof bloc);
  }
  longueurEnBits(bloc, total);
  detail::compresserSha256(etat, bloc);
  versOctets(etat, out);
  wipe(bloc, sizeof bloc);
  wipe(etat, sizeof etat);
}

#ifdef ORVANE_SHA_X86
bool processeurSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
  return sha && sse41 && ssse3;
}

// The rounds as the SHA extensions lay them out: the state in two registers
// (A B E F and C D G H), four rounds per pair of sha256rnds2.
__attribute__((target("sha,sse4.1,ssse3"))) void compresserShaNi(std::uint32_t etat[8],
                                                                  const std::uint8_t bloc[64]) {
  const __m128i ordre = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(etat));
  __m128i etat1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(etat + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);        // C D A B
  etat1 = _mm_shuffle_epi32(etat1, 0x1B);    // E F G H
  __m128i etat0 = _mm_alignr_epi8(tmp, etat1, 8);  // A B E F
  etat1 = _mm_blend_epi16(etat1, tmp, 0xF0);       // C D G H
  const __m128i garde0 = etat0, garde1 = etat1;

  __m128i w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bloc + 16 * i)), ordre);
  for (int g = 0; g < 16; ++g) {
    __m128i m;
    if (g < 4) {
      m = w[g];
    } else {
      // W[t..t+3] from the four previous groups.
      m = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
      m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
      m = _mm_sha256msg2_epu32(m, w[(g + 3) & 3]);
      w[g & 3] = m;
    }
    __m128i k = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
    etat1 = _mm_sha256rnds2_epu32(etat1, etat0, k);
    k = _mm_shuffle_epi32(k, 0x0E);
    etat0 = _mm_sha256rnds2_epu32(etat0, etat1, k);
  }
  etat0 = _mm_add_epi32(etat0, garde0);
  etat1 = _mm_add_epi32(etat1, garde1);

  tmp = _mm_shuffle_epi32(etat0, 0x1B);       // F E B A
  etat1 = _mm_shuffle_epi32(etat1, 0xB1);     // D C H G
  etat0 = _mm_blend_epi16(tmp, etat1, 0xF0);  // D C B A
  etat1 = _mm_alignr_epi8(etat1, tmp, 8);     // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(etat), etat0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(etat + 4), etat1);
}
#endif

}  // namespace

namespace detail {

void compresserSha256Portable(std::uint32_t etat[8], const std::uint8_t bloc[64]) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t)
    w[t] = static_cast<std::uint32_t>(bloc[4 * t]) << 24 | static_cast<std::uint32_t>(bloc[4 * t + 1]) << 16 |
           static_cast<std::uint32_t>(bloc[4 * t + 2]) << 8 | bloc[4 * t + 3];
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotd(w[t - 15], 7) ^ rotd(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotd(w[t - 2], 17) ^ rotd(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = etat[0], b = etat[1], c = etat[2], d = etat[3], e = etat[4], f = etat[5],
                g = etat[6], h = etat[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 = h + (rotd(e, 6) ^ rotd(e, 11) ^ rotd(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + w[t];
    const std::uint32_t t2 = (rotd(a, 2) ^ rotd(a, 13) ^ rotd(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  etat[0] += a;
  etat[1] += b;
  etat[2] += c;
  etat[3] += d;
  etat[4] += e;
  etat[5] += f;
  etat[6] += g;
  etat[7] += h;
  wipe(w, sizeof w);
}

bool compresserSha256Materiel(std::uint32_t etat[8], const std::uint8_t bloc[64]) {
#ifdef ORVANE_SHA_X86
  static const bool disponible = processeurSha();
  if (disponible) {
    compresserShaNi(etat, bloc);
    return true;
  }
#endif
  (void)etat;
  (void)bloc;
  return false;
}

void compresserSha256(std::uint32_t etat[8], const std::uint8_t bloc[64]) {
  if (!compresserSha256Materiel(etat, bloc)) compresserSha256Portable(etat, bloc);
}

}  // namespace detail

RoutingTag::~RoutingTag() {
  wipe(interne_, sizeof interne_);
  wipe(externe_, sizeof externe_);
}

bool RoutingTag::poser(const std::uint8_t cle[32]) {
  std::uint8_t ipad[kBloc], opad[kBloc];
  for (std::size_t i = 0; i < kBloc; ++i) {
    const std::uint8_t k = i < 32 ? cle[i] : 0;
    ipad[i] = static_cast<std::uint8_t>(k ^ 0x36);
    opad[i] = static_cast<std::uint8_t>(k ^ 0x5c);
  }
  std::memcpy(interne_, kInitial, sizeof interne_);
  std::memcpy(externe_, kInitial, sizeof externe_);
  detail::compresserSha256(interne_, ipad);
  detail::compresserSha256(externe_, opad);
  wipe(ipad, sizeof ipad);
  wipe(opad, sizeof opad);
  cle_ = true;
  return true;
}

bool RoutingTag::calculer(const std::uint8_t* data, std::size_t n, std::uint8_t out[16]) {
  if (!cle_) return false;
  std::uint8_t mac[32];
  finir(interne_, data, n, mac);
  finir(externe_, mac, sizeof mac, mac);
  std::memcpy(out, mac, kTaille);
  wipe(mac, sizeof mac);
  return true;
}

}  // namespace crypto

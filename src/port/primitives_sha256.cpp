// SHA-256 and HMAC-SHA-256: the compression by the processor's SHA
// instructions when cpuid reports them (chosen once, at first use: the
// Windows executable runs on any x86-64), the portable form otherwise.
#include <cstring>

#include "port/primitives.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#define ORVANE_SHA_X86 1
#endif

namespace crypto {
namespace {

constexpr std::size_t kBloc = 64;

// Round constants, one per round; the hardware form loads them four at a time.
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

// n must stay between 1 and 31, as a shift by 32 is undefined.
constexpr std::uint32_t rotd(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef ORVANE_SHA_X86
// Must return true before compresserShaNi runs, or the processor could fault on an unknown
// instruction. Leaf 7 reports SHA in EBX bit 29; leaf 1 reports SSE4.1 and SSSE3 in ECX bits 19
// and 9.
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
  // Reverses the bytes within each 32-bit word, because SHA-256 reads the message as big-endian
  // words.
  const __m128i ordre = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(etat));
  __m128i etat1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(etat + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);              // C D A B
  etat1 = _mm_shuffle_epi32(etat1, 0x1B);          // E F G H
  __m128i etat0 = _mm_alignr_epi8(tmp, etat1, 8);  // A B E F
  etat1 = _mm_blend_epi16(etat1, tmp, 0xF0);       // C D G H
  // The incoming state is added back after the rounds, so it has to be saved here.
  const __m128i garde0 = etat0, garde1 = etat1;

  __m128i w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bloc + 16 * i)), ordre);
  // Each turn runs four rounds. w is a ring of the last 16 schedule words, and g & 3 names the
  // oldest group, which the new one replaces.
  for (int g = 0; g < 16; ++g) {
    __m128i m;
    if (g < 4) {
      m = w[g];
    } else {
      // W[t..t+3] from the four previous groups.
      m = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
      // Adds the W[t-7] terms. For g = 4 the shift across w[3] and w[2] picks W9 to W12.
      m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
      m = _mm_sha256msg2_epu32(m, w[(g + 3) & 3]);
      w[g & 3] = m;
    }
    __m128i k = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
    // Two rounds use the low half of k. The result is the new A B E F while the old one becomes C
    // D G H, so the registers swap roles; the second call swaps them back.
    etat1 = _mm_sha256rnds2_epu32(etat1, etat0, k);
    k = _mm_shuffle_epi32(k, 0x0E);
    etat0 = _mm_sha256rnds2_epu32(etat0, etat1, k);
  }
  etat0 = _mm_add_epi32(etat0, garde0);
  etat1 = _mm_add_epi32(etat1, garde1);

  // Undoes the opening shuffle so that etat again holds A to H in order, as the portable form
  // leaves it.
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
  // Extends the 16 message words to 64, each from the words 16, 15, 7 and 2 places before it; sums
  // wrap modulo 2^32.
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
  // The schedule reveals the message block, which can be an HMAC key pad.
  wipe(w, sizeof w);
}

// The processor is probed once, in a static whose initialization is thread-safe. On false, etat is
// untouched, so the caller can run the portable form on it.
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

// --- Sha256 -----------------------------------------------------------------

Sha256::Sha256(detail::FormeSha256 forme) : portable_(forme == detail::FormeSha256::Portable) {
  // tampon_ needs no initial value: only its first total_ % 64 bytes are ever meaningful.
  std::memcpy(etat_, kInitial, sizeof etat_);
}

Sha256::~Sha256() {
  wipe(etat_, sizeof etat_);
  wipe(tampon_, sizeof tampon_);
}

void Sha256::compresser(const std::uint8_t bloc[64]) {
  if (portable_)
    detail::compresserSha256Portable(etat_, bloc);
  else
    detail::compresserSha256(etat_, bloc);
}

// Tops up a partial block first, then hashes whole blocks, then keeps the tail. With 60 bytes held
// and 70 arriving, 4 complete the buffer, 64 are hashed directly and 2 remain.
void Sha256::ajouter(const std::uint8_t* data, std::size_t n) {
  // Lets an empty piece come with a null pointer, which must not reach memcpy.
  if (n == 0) return;
  std::size_t dedans = static_cast<std::size_t>(total_ % kBloc);
  total_ += n;
  if (dedans > 0) {
    const std::size_t m = n < kBloc - dedans ? n : kBloc - dedans;
    std::memcpy(tampon_ + dedans, data, m);
    data += m;
    n -= m;
    dedans += m;
    if (dedans < kBloc) return;
    compresser(tampon_);
  }
  // Whole blocks straight from the caller's bytes.
  for (; n >= kBloc; data += kBloc, n -= kBloc) compresser(data);
  // Any earlier partial block has been flushed by now, so the tail starts at offset 0.
  if (n > 0) std::memcpy(tampon_, data, n);
}

void Sha256::terminer(std::uint8_t out[32]) {
  // Taken before padding, which must not count toward the length.
  const std::uint64_t bits = total_ * 8;
  std::size_t dedans = static_cast<std::size_t>(total_ % kBloc);
  tampon_[dedans++] = 0x80;
  // The last 8 bytes are reserved for the length. After 55 bytes the 0x80 still fits in the same
  // block; after 56 it does not, and a second block is needed.
  if (dedans > kBloc - 8) {
    std::memset(tampon_ + dedans, 0, kBloc - dedans);
    compresser(tampon_);
    dedans = 0;
  }
  std::memset(tampon_ + dedans, 0, kBloc - 8 - dedans);
  for (int i = 0; i < 8; ++i) tampon_[kBloc - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compresser(tampon_);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(etat_[i] >> (24 - 8 * j));
}

void sha256(std::uint8_t out[32], const std::uint8_t* data, std::size_t n) {
  Sha256 h;
  h.ajouter(data, n);
  h.terminer(out);
}

// --- HmacSha256 -------------------------------------------------------------

HmacSha256::HmacSha256(const std::uint8_t* cle, std::size_t cleLen, detail::FormeSha256 forme)
    : interne_(forme), externe_(forme) {
  // A key longer than a block is replaced by its digest.
  std::uint8_t k[kBloc] = {};
  // A key of exactly 64 bytes is used as it is; shorter ones keep the zero fill, and an empty key
  // may be null.
  if (cleLen > kBloc) {
    Sha256 h(forme);
    h.ajouter(cle, cleLen);
    h.terminer(k);
  } else if (cleLen > 0) {
    std::memcpy(k, cle, cleLen);
  }
  std::uint8_t pad[kBloc];
  for (std::size_t i = 0; i < kBloc; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
  // Each pad is one whole block, so it is compressed at once and both buffers are left empty.
  interne_.ajouter(pad, kBloc);
  for (std::size_t i = 0; i < kBloc; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
  externe_.ajouter(pad, kBloc);
  wipe(pad, sizeof pad);
  wipe(k, sizeof k);
}

// Finishes the inner hash, then feeds its 32 bytes to the outer one. Both are used up, so a keyed
// object meant for more messages must be copied beforehand.
void HmacSha256::terminer(std::uint8_t out[32]) {
  std::uint8_t dedans[32];
  interne_.terminer(dedans);
  externe_.ajouter(dedans, sizeof dedans);
  externe_.terminer(out);
  wipe(dedans, sizeof dedans);
}

}  // namespace crypto

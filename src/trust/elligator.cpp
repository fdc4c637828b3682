// Field arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, written for
// secret inputs: every operation runs the same instructions and touches the
// same memory whatever the values; choices are made with masks. The only
// loops and branches depend on public constants (limb indices, exponent
// bits fixed at compile time).
#include "trust/elligator.h"

#include <cstring>

#include "port/primitives.h"

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMasque51 = (u64{1} << 51) - 1;
constexpr u64 kA = 486662;

// Between operations every limb stays below 2^52, which keeps products and
// the subtraction offset below in range.
struct Fe {
  u64 l[5];
};

void porter(Fe& h) {
  u64 c = h.l[0] >> 51;
  h.l[0] &= kMasque51;
  h.l[1] += c;
  c = h.l[1] >> 51;
  h.l[1] &= kMasque51;
  h.l[2] += c;
  c = h.l[2] >> 51;
  h.l[2] &= kMasque51;
  h.l[3] += c;
  c = h.l[3] >> 51;
  h.l[3] &= kMasque51;
  h.l[4] += c;
  c = h.l[4] >> 51;
  h.l[4] &= kMasque51;
  h.l[0] += 19 * c;
}

Fe un() { return Fe{{1, 0, 0, 0, 0}}; }
Fe petit(u64 v) { return Fe{{v, 0, 0, 0, 0}}; }

Fe plus(const Fe& f, const Fe& g) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.l[i] = f.l[i] + g.l[i];
  porter(h);
  return h;
}

// f - g computed as f + 4p - g, so no limb goes below zero for g < 2^52.
Fe moins(const Fe& f, const Fe& g) {
  constexpr u64 k4p0 = 4 * ((u64{1} << 51) - 19);
  constexpr u64 k4pi = 4 * ((u64{1} << 51) - 1);
  Fe h;
  h.l[0] = f.l[0] + k4p0 - g.l[0];
  for (int i = 1; i < 5; ++i) h.l[i] = f.l[i] + k4pi - g.l[i];
  porter(h);
  return h;
}

Fe oppose(const Fe& f) { return moins(Fe{{0, 0, 0, 0, 0}}, f); }

// Wraps the five 128-bit column sums back into limbs. The columns stay
// below 2^112, so the carry out of the top one times 19 fits in 64 bits.
Fe replier(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<u64>(r0 >> 51);
  r2 += static_cast<u64>(r1 >> 51);
  r3 += static_cast<u64>(r2 >> 51);
  r4 += static_cast<u64>(r3 >> 51);
  Fe h;
  h.l[0] = static_cast<u64>(r0) & kMasque51;
  h.l[1] = static_cast<u64>(r1) & kMasque51;
  h.l[2] = static_cast<u64>(r2) & kMasque51;
  h.l[3] = static_cast<u64>(r3) & kMasque51;
  h.l[4] = static_cast<u64>(r4) & kMasque51;
  h.l[0] += 19 * static_cast<u64>(r4 >> 51);
  h.l[1] += h.l[0] >> 51;
  h.l[0] &= kMasque51;
  return h;
}

Fe fois(const Fe& f, const Fe& g) {
  const u64 f0 = f.l[0], f1 = f.l[1], f2 = f.l[2], f3 = f.l[3], f4 = f.l[4];
  const u64 g0 = g.l[0], g1 = g.l[1], g2 = g.l[2], g3 = g.l[3], g4 = g.l[4];
  // 2^255 = 19 (mod p): columns past the fifth fold back times 19.
  const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 = u128{f0} * g0 + u128{f1} * g4_19 + u128{f2} * g3_19 + u128{f3} * g2_19 +
                  u128{f4} * g1_19;
  const u128 r1 = u128{f0} * g1 + u128{f1} * g0 + u128{f2} * g4_19 + u128{f3} * g3_19 +
                  u128{f4} * g2_19;
  const u128 r2 = u128{f0} * g2 + u128{f1} * g1 + u128{f2} * g0 + u128{f3} * g4_19 +
                  u128{f4} * g3_19;
  const u128 r3 = u128{f0} * g3 + u128{f1} * g2 + u128{f2} * g1 + u128{f3} * g0 +
                  u128{f4} * g4_19;
  const u128 r4 = u128{f0} * g4 + u128{f1} * g3 + u128{f2} * g2 + u128{f3} * g1 +
                  u128{f4} * g0;
  return replier(r0, r1, r2, r3, r4);
}

Fe carre(const Fe& f) { return fois(f, f); }

Fe carres(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = carre(f);
  return f;
}

Fe fois_petit(const Fe& f, u64 k) {
  return replier(u128{f.l[0]} * k, u128{f.l[1]} * k, u128{f.l[2]} * k, u128{f.l[3]} * k,
                 u128{f.l[4]} * k);
}

// z^(2^250 - 1) together with z^11, the common trunk of the inversion and
// of the quadratic character.
struct Tronc {
  Fe z2_250_1;
  Fe z11;
};

Tronc tronc(const Fe& z) {
  Tronc t;
  const Fe z2 = carre(z);
  const Fe z9 = fois(carres(z2, 2), z);
  t.z11 = fois(z9, z2);
  const Fe z2_5_1 = fois(carre(t.z11), z9);  // z^31
  const Fe z2_10_1 = fois(carres(z2_5_1, 5), z2_5_1);
  const Fe z2_20_1 = fois(carres(z2_10_1, 10), z2_10_1);
  const Fe z2_40_1 = fois(carres(z2_20_1, 20), z2_20_1);
  const Fe z2_50_1 = fois(carres(z2_40_1, 10), z2_10_1);
  const Fe z2_100_1 = fois(carres(z2_50_1, 50), z2_50_1);
  const Fe z2_200_1 = fois(carres(z2_100_1, 100), z2_100_1);
  t.z2_250_1 = fois(carres(z2_200_1, 50), z2_50_1);
  return t;
}

// z^(p - 2) = z^(2^255 - 21) = (z^(2^250 - 1))^(2^5) * z^11.
Fe inverse(const Fe& z) {
  Tronc t = tronc(z);
  const Fe r = fois(carres(t.z2_250_1, 5), t.z11);
  crypto::wipe(&t, sizeof t);
  return r;
}

// z^((p - 1) / 2) = z^(2^254 - 10) = (z^(2^250 - 1))^(2^4) * z^6:
// 1 for a non-zero square, -1 for a non-square, 0 for zero.
Fe caractere(const Fe& z) {
  Tronc t = tronc(z);
  const Fe z2 = carre(z);
  const Fe z6 = fois(fois(z2, z2), z2);
  const Fe r = fois(carres(t.z2_250_1, 4), z6);
  crypto::wipe(&t, sizeof t);
  return r;
}

u64 lire64(const std::uint8_t* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void ecrire64(std::uint8_t* p, u64 v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Reads 255 bits; the caller clears more when it must.
Fe lire(const std::uint8_t s[32]) {
  Fe h;
  h.l[0] = lire64(s) & kMasque51;
  h.l[1] = (lire64(s + 6) >> 3) & kMasque51;
  h.l[2] = (lire64(s + 12) >> 6) & kMasque51;
  h.l[3] = (lire64(s + 19) >> 1) & kMasque51;
  h.l[4] = (lire64(s + 24) >> 12) & kMasque51;
  return h;
}

// Canonical encoding: the value is brought below 2p by one carry, then p is
// taken away once when it is at least p (q below is 0 or 1).
void ecrire(std::uint8_t out[32], const Fe& f) {
  Fe t = f;
  porter(t);
  u64 q = (t.l[0] + 19) >> 51;
  q = (t.l[1] + q) >> 51;
  q = (t.l[2] + q) >> 51;
  q = (t.l[3] + q) >> 51;
  q = (t.l[4] + q) >> 51;
  t.l[0] += 19 * q;
  t.l[1] += t.l[0] >> 51;
  t.l[0] &= kMasque51;
  t.l[2] += t.l[1] >> 51;
  t.l[1] &= kMasque51;
  t.l[3] += t.l[2] >> 51;
  t.l[2] &= kMasque51;
  t.l[4] += t.l[3] >> 51;
  t.l[3] &= kMasque51;
  t.l[4] &= kMasque51;  // drops 2^255, which is q
  ecrire64(out, t.l[0] | (t.l[1] << 51));
  ecrire64(out + 8, (t.l[1] >> 13) | (t.l[2] << 38));
  ecrire64(out + 16, (t.l[2] >> 26) | (t.l[3] << 25));
  ecrire64(out + 24, (t.l[3] >> 39) | (t.l[4] << 12));
  crypto::wipe(&t, sizeof t);
}

// All ones when f is 0 modulo p, zero otherwise.
u64 masqueSiNul(const Fe& f) {
  std::uint8_t s[32];
  ecrire(s, f);
  u64 ou = 0;
  for (int i = 0; i < 32; ++i) ou |= s[i];
  crypto::wipe(s, sizeof s);
  // ou is below 256: ou - 1 borrows into the top bit only when ou is 0.
  return u64{0} - ((ou - 1) >> 63);
}

// f when the mask is zero, g when it is all ones.
Fe choisir(const Fe& f, const Fe& g, u64 masque) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.l[i] = f.l[i] ^ (masque & (f.l[i] ^ g.l[i]));
  return h;
}

}  // namespace

void crypto_elligator_map(std::uint8_t out[32], const std::uint8_t in[32]) {
  Fe r = lire(in);
  r.l[4] &= kMasque51 >> 1;  // the top two bits of the input are not used
  const Fe a = petit(kA);

  Fe d = carre(r);
  d = plus(plus(d, d), un());  // 1 + 2r^2, never zero: -1/2 is not a square
  Fe w = oppose(fois_petit(inverse(d), kA));
  Fe e = fois(plus(plus(carre(w), fois_petit(w, kA)), un()), w);  // w^3 + A w^2 + w
  Fe chi = caractere(e);
  const u64 nonCarre = masqueSiNul(plus(chi, un()));  // chi = -1
  Fe autre = moins(oppose(w), a);
  Fe u = choisir(w, autre, nonCarre);
  ecrire(out, u);

  crypto::wipe(&r, sizeof r);
  crypto::wipe(&d, sizeof d);
  crypto::wipe(&w, sizeof w);
  crypto::wipe(&e, sizeof e);
  crypto::wipe(&chi, sizeof chi);
  crypto::wipe(&autre, sizeof autre);
  crypto::wipe(&u, sizeof u);
}

// Everything that depends on libsodium's behaviour stays in this file:
// sodium_init before first use, crypto_scalarmult leaving its output unwritten
// on small-order points, and the 32-byte key of the one-shot HMAC-SHA-512.
#include "port/primitives.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace crypto {
namespace {

void pret() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium n'a pas pu demarrer");
}

static_assert(sizeof(crypto_auth_hmacsha512_state) <= 416, "HMAC state buffer too small");

}  // namespace

void x25519(std::uint8_t out[32], const std::uint8_t secret[32], const std::uint8_t pair[32]) {
  pret();
  // Computed aside so that `out` may alias an input. libsodium refuses
  // low-order points with -1 and then leaves its output unwritten.
  unsigned char q[32] = {};
  const int r = crypto_scalarmult(q, secret, pair);
  unsigned char ou = 0;
  for (int i = 0; i < 32; ++i) ou |= q[i];
  if (r != 0 || ou == 0) {
    sodium_memzero(q, sizeof q);
    sodium_memzero(out, 32);
    throw std::runtime_error("secret partage nul : cle publique du pair invalide");
  }
  std::memcpy(out, q, 32);
  sodium_memzero(q, sizeof q);
}

bool cle_publique_utilisable(const std::uint8_t pair[32]) {
  // Clamping makes any scalar a multiple of the cofactor, so the product is
  // zero exactly when the point lies in the small subgroup; no secret is
  // needed to find out.
  std::uint8_t scalaire[32];
  for (std::uint8_t& b : scalaire) b = 0x5c;
  std::uint8_t essai[32];
  bool utilisable = true;
  try {
    x25519(essai, scalaire, pair);
  } catch (const std::runtime_error&) {
    utilisable = false;
  }
  wipe(essai, sizeof essai);
  return utilisable;
}

void x25519_public(std::uint8_t out[32], const std::uint8_t secret[32]) {
  pret();
  crypto_scalarmult_base(out, secret);
}

void x25519_generate_secret(std::uint8_t out[32]) { aleatoire(out, 32); }

void aead_encrypt(std::uint8_t* chiffre, std::uint8_t tag[16], const std::uint8_t cle[32],
                  const std::uint8_t nonce[12], const std::uint8_t* ad, std::uint64_t adLen,
                  const std::uint8_t* clair, std::uint64_t clairLen) {
  pret();
  // libsodium declares the ciphertext pointer non-null even for an empty
  // message, which callers may pass as null.
  unsigned char vide = 0;
  if (clairLen == 0) {
    chiffre = &vide;
    clair = &vide;
  }
  unsigned long long tagLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(chiffre, tag, &tagLen, clair, clairLen, ad,
                                                     adLen, nullptr, nonce, cle);
}

bool aead_decrypt(std::uint8_t* clair, const std::uint8_t cle[32], const std::uint8_t nonce[12],
                  const std::uint8_t tag[16], const std::uint8_t* ad, std::uint64_t adLen,
                  const std::uint8_t* chiffre, std::uint64_t chiffreLen) {
  pret();
  unsigned char vide = 0;
  if (chiffreLen == 0) chiffre = &vide;
  // The tag is checked before anything is decrypted, so a refusal leaves the
  // output untouched; it is still wiped, as callers rely on (in place, that
  // wipes the received ciphertext).
  const int r = crypto_aead_chacha20poly1305_ietf_decrypt_detached(clair, nullptr, chiffre,
                                                                   chiffreLen, tag, ad, adLen,
                                                                   nonce, cle);
  if (r != 0) {
    if (chiffreLen > 0) sodium_memzero(clair, static_cast<std::size_t>(chiffreLen));
    return false;
  }
  return true;
}

void sha512(std::uint8_t out[64], const std::uint8_t* data, std::size_t n) {
  pret();
  crypto_hash_sha512(out, data, n);
}

HmacSha512::HmacSha512(const std::uint8_t* cle, std::size_t cleLen) {
  pret();
  crypto_auth_hmacsha512_init(reinterpret_cast<crypto_auth_hmacsha512_state*>(etat_), cle, cleLen);
}
HmacSha512::~HmacSha512() { sodium_memzero(etat_, sizeof etat_); }
void HmacSha512::ajouter(const std::uint8_t* data, std::size_t n) {
  crypto_auth_hmacsha512_update(reinterpret_cast<crypto_auth_hmacsha512_state*>(etat_), data, n);
}
void HmacSha512::terminer(std::uint8_t out[64]) {
  crypto_auth_hmacsha512_final(reinterpret_cast<crypto_auth_hmacsha512_state*>(etat_), out);
}

void hmac_sha512(std::uint8_t out[64], const std::uint8_t* cle, std::size_t cleLen,
                 const std::uint8_t* data, std::size_t n) {
  HmacSha512 h(cle, cleLen);
  h.ajouter(data, n);
  h.terminer(out);
}

void wipe(void* p, std::size_t n) {
  if (n) sodium_memzero(p, n);
}

void wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) wipe(v.data(), v.size());
  v.clear();
}

bool egaux(const void* a, const void* b, std::size_t n) {
  pret();
  return n == 0 || sodium_memcmp(a, b, n) == 0;
}

}  // namespace crypto

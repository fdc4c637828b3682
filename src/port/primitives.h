// The program's one door to the cryptographic library: X25519, fresh secrets,
// ChaCha20-Poly1305 (IETF), SHA-512 and HMAC-SHA-512, wiping and
// constant-time comparison. Stateless; every function may run on any thread.
// SHA-256 and HMAC-SHA-256 of the handshake and the routing tag are our own
// (primitives_sha256.cpp): they run on every session and relayed datagram,
// and the processor's SHA instructions make them several times faster than
// the libraries' portable forms. The TLS stack keeps its own.
//
// Keys, secrets, public keys and shared secrets are 32 bytes, nonces 12,
// tags 16. Note the two AEAD argument orders: encryption takes the tag output
// second; decryption takes the key second and the tag fourth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crypto {

// X25519 of `secret` and `pair` into `out`. Throws std::runtime_error
// "secret partage nul : cle publique du pair invalide" with `out` zeroed when
// the result is all zero (a low-order peer key). `out` may alias an input.
void x25519(std::uint8_t out[32], const std::uint8_t secret[32], const std::uint8_t pair[32]);
void x25519_public(std::uint8_t out[32], const std::uint8_t secret[32]);
// Whether a peer's public key can give a shared secret: false for the zero
// key and every other low-order point, whose X25519 result is zero for any
// secret. The one check for a key a peer hands us to keep.
bool cle_publique_utilisable(const std::uint8_t pair[32]);
// 32 bytes from the system generator, unclamped. Throws
// "BCryptGenRandom a echoue" when the system generator fails.
void x25519_generate_secret(std::uint8_t out[32]);
// Any number of bytes from the system generator; same failure rule.
void aleatoire(std::uint8_t* out, std::size_t n);

// ChaCha20-Poly1305 (RFC 8439). `chiffre` may equal `clair` (in place).
// Allocates nothing.
void aead_encrypt(std::uint8_t* chiffre, std::uint8_t tag[16], const std::uint8_t cle[32],
                  const std::uint8_t nonce[12], const std::uint8_t* ad, std::uint64_t adLen,
                  const std::uint8_t* clair, std::uint64_t clairLen);
// True when the tag verifies. On a bad tag the first `chiffreLen` bytes of
// `clair` are zeroed (in place, that wipes the received ciphertext).
bool aead_decrypt(std::uint8_t* clair, const std::uint8_t cle[32], const std::uint8_t nonce[12],
                  const std::uint8_t tag[16], const std::uint8_t* ad, std::uint64_t adLen,
                  const std::uint8_t* chiffre, std::uint64_t chiffreLen);

void sha512(std::uint8_t out[64], const std::uint8_t* data, std::size_t n);

// HMAC-SHA-512 with a key of any length (the library's one-shot call assumes
// 32 bytes: this one does not).
class HmacSha512 {
 public:
  HmacSha512(const std::uint8_t* cle, std::size_t cleLen);
  ~HmacSha512();
  HmacSha512(const HmacSha512&) = delete;
  HmacSha512& operator=(const HmacSha512&) = delete;
  void ajouter(const std::uint8_t* data, std::size_t n);
  void terminer(std::uint8_t out[64]);

 private:
  alignas(16) unsigned char etat_[416];
};
void hmac_sha512(std::uint8_t out[64], const std::uint8_t* cle, std::size_t cleLen,
                 const std::uint8_t* data, std::size_t n);

namespace detail {
// Which compression a hash runs: the processor's choice, or the portable form
// whatever the processor (for the tests that compare them).
enum class FormeSha256 { Choisie, Portable };
}  // namespace detail

// SHA-256 (FIPS 180-4), fed in pieces. Copyable: a copy carries on from the
// same point, which is how a keyed HMAC serves many messages. The state is
// wiped when the object goes.
class Sha256 {
 public:
  explicit Sha256(detail::FormeSha256 forme = detail::FormeSha256::Choisie);
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();
  void ajouter(const std::uint8_t* data, std::size_t n);
  // The digest; the object must be started again (a fresh one, or a copy)
  // before it hashes anything else.
  void terminer(std::uint8_t out[32]);

 private:
  void compresser(const std::uint8_t bloc[64]);

  bool portable_;
  std::uint32_t etat_[8];
  std::uint8_t tampon_[64];
  std::uint64_t total_ = 0;  // bytes taken in so far
};
void sha256(std::uint8_t out[32], const std::uint8_t* data, std::size_t n);

// HMAC-SHA-256 (RFC 2104) with a key of any length. The key's two pad blocks
// are hashed once, by the constructor; a copy of a keyed object starts a new
// message from there for two compressions less than keying again.
class HmacSha256 {
 public:
  HmacSha256(const std::uint8_t* cle, std::size_t cleLen,
             detail::FormeSha256 forme = detail::FormeSha256::Choisie);
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;
  void ajouter(const std::uint8_t* data, std::size_t n) { interne_.ajouter(data, n); }
  void terminer(std::uint8_t out[32]);

 private:
  Sha256 interne_;  // after the key XOR ipad block
  Sha256 externe_;  // after the key XOR opad block
};
namespace detail {
// One SHA-256 compression of a 64-byte block into `etat`, by the form the
// processor allows; tests compare the forms.
void compresserSha256(std::uint32_t etat[8], const std::uint8_t bloc[64]);
void compresserSha256Portable(std::uint32_t etat[8], const std::uint8_t bloc[64]);
// False when the processor has no SHA instructions (the portable form runs).
bool compresserSha256Materiel(std::uint32_t etat[8], const std::uint8_t bloc[64]);
}  // namespace detail

// Zeroes memory in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);
// Zeroes a byte vector's contents, then empties it.
void wipe(std::vector<std::uint8_t>& v);
// Constant-time equality of two buffers of the same length.
bool egaux(const void* a, const void* b, std::size_t n);

}  // namespace crypto

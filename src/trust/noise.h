// The session handshake: Noise_IK_25519_ChaChaPoly_SHA256 with this system's
// prologue. The phone is the initiator and already knows the PC's static key;
// the PC answers as responder and learns the phone's static key from message 1.
//
// Every failure is a std::runtime_error with a French message; nothing returns
// an error code. A handshake serves one exchange on one thread and is then
// dropped; after any failure it must be abandoned.
//
// SHA-256, HMAC-SHA-256, DH and AEAD all go through crypto::
// (port/primitives.h), so a low-order peer key fails with "secret partage
// nul : cle publique du pair invalide".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace noise {

using Octets = std::vector<std::uint8_t>;

// What both peers must agree on, byte for byte.
inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kPrologue = "Ulhzvmxsm/qtnwcdp/d7";
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kTagLen = 16;
// Sizes with an empty payload, which is what the phone and the PC send.
inline constexpr std::size_t kMessage1Len = 96;
inline constexpr std::size_t kMessage2Len = 48;
// The largest handshake message the Noise framework allows; anything longer
// is refused before it is parsed.
inline constexpr std::size_t kMaxMessageLen = 65535;

// The two transport keys that leave a finished handshake, one per direction.
// The caller chooses the counters; the pair keeps none, so the caller must
// never seal twice with one counter.
struct TransportKeys {
  std::array<std::uint8_t, 32> send_key{};
  std::array<std::uint8_t, 32> recv_key{};

  // Throws "cle d'emission : taille invalide" / "cle de reception : taille
  // invalide" when a key is not 32 bytes.
  TransportKeys(std::span<const std::uint8_t> send, std::span<const std::uint8_t> recv);
  TransportKeys(const TransportKeys&) = default;
  TransportKeys& operator=(const TransportKeys&) = default;
  ~TransportKeys();

  // Ciphertext followed by the 16-byte tag, under send_key.
  Octets seal(std::uint64_t counter, std::span<const std::uint8_t> plain,
              std::span<const std::uint8_t> ad) const;
  // The plaintext, or nothing when the input is shorter than a tag or the tag
  // does not verify under recv_key.
  std::optional<Octets> open(std::uint64_t counter, std::span<const std::uint8_t> ct,
                             std::span<const std::uint8_t> ad) const;
  // Four zero bytes, then the counter as 64-bit little-endian.
  static void nonce(std::uint8_t out[12], std::uint64_t counter);
};

// The own static key pair. Its public half is derived from the secret when
// the pair is made and cannot be given apart, so a handshake never runs with
// a public key that another secret gave; made once per loaded identity
// (agent::Identity::paireStatique), it spares each handshake that
// derivation. The secret is wiped when the pair goes.
class PaireStatique {
 public:
  // Throws "cle statique : taille invalide" unless `secret` has 32 bytes.
  explicit PaireStatique(Octets secret);
  PaireStatique(const PaireStatique&) = default;
  PaireStatique(PaireStatique&&) noexcept = default;
  PaireStatique& operator=(const PaireStatique&) = delete;
  PaireStatique& operator=(PaireStatique&& autre) noexcept;
  ~PaireStatique();

  const Octets& secret() const { return secret_; }
  const Octets& publique() const { return publique_; }

 private:
  Octets secret_;
  Octets publique_;
};

class Handshake {
 public:
  // `s` is the own static key pair (or its 32-byte secret, from which the
  // public key is derived here) and `e` the own ephemeral secret (32 bytes;
  // a fresh `e` per handshake, never reused). `rs` is the responder's static
  // public key for an initiator, empty for a responder. The prologue is the
  // system's unless a test runs published vectors.
  Handshake(bool initiator, PaireStatique s, Octets rs, Octets e,
            std::string_view prologue = kPrologue);
  Handshake(bool initiator, Octets s, Octets rs, Octets e,
            std::string_view prologue = kPrologue);
  static Handshake responder(PaireStatique s, Octets e, std::string_view prologue = kPrologue);
  static Handshake responder(Octets s, Octets e, std::string_view prologue = kPrologue);
  static Handshake initiator(PaireStatique s, Octets rs, Octets e,
                             std::string_view prologue = kPrologue);
  static Handshake initiator(Octets s, Octets rs, Octets e,
                             std::string_view prologue = kPrologue);

  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  // Responder: reads message 1 (96 bytes plus the payload) and returns the
  // payload; afterwards `rs` holds the initiator's static key, which the
  // caller must check before it writes message 2.
  Octets read_message1(std::span<const std::uint8_t> m);
  Octets write_message2(std::span<const std::uint8_t> payload);
  // Initiator (the phone's half).
  Octets write_message1(std::span<const std::uint8_t> payload);
  Octets read_message2(std::span<const std::uint8_t> m);

  // After the second message: the initiator sends with the first derived key,
  // the responder with the second.
  TransportKeys split() const;

 private:
  bool role_initiateur_;  // the role; `initiator` is the factory's name

  void mix_hash(const std::uint8_t* data, std::size_t len);
  void mix_key(const std::uint8_t* ikm, std::size_t len);
  Octets encrypt_and_hash(std::span<const std::uint8_t> plain);
  Octets decrypt_and_hash(std::span<const std::uint8_t> ct);
  void dh_mix(const Octets& secret, const Octets& pub);

  Octets s;
  Octets s_pub;

 public:
  // The remote static public key: known from the start for an initiator,
  // read from message 1 by a responder. The one field callers read.
  Octets rs;

 private:
  Octets re;
  Octets e;
  Octets h;
  Octets ck;
  Octets k;
  bool has_key = false;
  std::uint64_t n = 0;
  bool complete = false;
};

// Free helpers of the construction, exposed for the handshake's own tests.
// The Noise HKDF with two outputs: chaining key first, then the new key.
std::pair<Octets, Octets> hkdf2(const Octets& ck, std::span<const std::uint8_t> ikm);
Octets concat(const Octets& a, const Octets& b);
// Throws "<name> : taille invalide" unless `v` has `attendu` bytes.
void require_len(const Octets& v, std::size_t attendu, const char* nom);

}  // namespace noise

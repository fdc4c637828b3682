/*
 * Runs the two-message Noise IK exchange and derives the session's transport keys from it. A
 * handshake carries a running hash h of what was exchanged and a chaining key ck; each DH result
 * goes into ck and yields a new cipher key k, with h as associated data, so both peers must take
 * the same steps in the same order. An initiator calls write_message1, read_message2, then split;
 * a responder calls read_message1, write_message2, then split. TransportKeys then seals and opens
 * data without the handshake. Failures throw, except that a message TransportKeys cannot open
 * gives nothing.
 */
#include "trust/noise.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "port/primitives.h"
#include "trust/hkdf.h"

namespace noise {
namespace {

using Vue = std::span<const std::uint8_t>;

[[noreturn]] void echec(const std::string& message) { throw std::runtime_error(message); }

// Wipes a small stack secret however the scope is left.
class Effacer {
 public:
  Effacer(void* p, std::size_t n) : p_(p), n_(n) {}
  ~Effacer() { crypto::wipe(p_, n_); }
  Effacer(const Effacer&) = delete;
  Effacer& operator=(const Effacer&) = delete;

 private:
  void* p_;
  std::size_t n_;
};

// The Noise HKDF's two outputs into one 64-byte buffer: chaining key, then key.
void hkdf2Vers(std::uint8_t sortie[64], const Octets& ck, Vue ikm) {
  // ck is the salt and the info is empty. With an empty info, one 64-byte HKDF expansion equals
  // the two chained HMAC outputs that Noise defines.
  if (!crypto::hkdf_sha256(sortie, 64, ck.data(), ck.size(), ikm.data(), ikm.size(), nullptr, 0))
    echec("HKDF-SHA-256 a echoue");
}

}  // namespace

// The stack buffer is wiped here, but the two returned vectors are key material that the caller
// must wipe, as split does.
std::pair<Octets, Octets> hkdf2(const Octets& ck, Vue ikm) {
  std::uint8_t sortie[64];
  Effacer garde(sortie, sizeof sortie);
  hkdf2Vers(sortie, ck, ikm);
  return {Octets(sortie, sortie + 32), Octets(sortie + 32, sortie + 64)};
}

Octets concat(const Octets& a, const Octets& b) {
  Octets r;
  r.reserve(a.size() + b.size());
  r.insert(r.end(), a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

void require_len(const Octets& v, std::size_t attendu, const char* nom) {
  if (v.size() != attendu) echec(std::string(nom) + " : taille invalide");
}

// --- TransportKeys ----------------------------------------------------------

TransportKeys::TransportKeys(Vue send, Vue recv) {
  if (send.size() != 32) echec("cle d'emission : taille invalide");
  if (recv.size() != 32) echec("cle de reception : taille invalide");
  std::copy(send.begin(), send.end(), send_key.begin());
  std::copy(recv.begin(), recv.end(), recv_key.begin());
}

TransportKeys::~TransportKeys() {
  crypto::wipe(send_key.data(), send_key.size());
  crypto::wipe(recv_key.data(), recv_key.size());
}

// Shared by the handshake and the transport. Counter 0x0102 gives 00 00 00 00 02 01 00 00 00 00 00
// 00.
void TransportKeys::nonce(std::uint8_t out[12], std::uint64_t counter) {
  for (int i = 0; i < 4; ++i) out[i] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

Octets TransportKeys::seal(std::uint64_t counter, Vue plain, Vue ad) const {
  std::uint8_t iv[12];
  nonce(iv, counter);
  // One buffer holds ciphertext and tag: 100 plain bytes give 116, with the tag at offset 100.
  Octets ct(plain.size() + kTagLen);
  crypto::aead_encrypt(ct.data(), ct.data() + plain.size(), send_key.data(), iv, ad.data(),
                       ad.size(), plain.data(), plain.size());
  return ct;
}

std::optional<Octets> TransportKeys::open(std::uint64_t counter, Vue ct, Vue ad) const {
  // Without this check the subtraction below would wrap around to a huge length. Exactly 16 bytes
  // is valid and opens to an empty plaintext.
  if (ct.size() < kTagLen) return std::nullopt;
  std::uint8_t iv[12];
  nonce(iv, counter);
  const std::size_t len = ct.size() - kTagLen;
  Octets plain(len);
  if (!crypto::aead_decrypt(plain.data(), recv_key.data(), iv, ct.data() + len, ad.data(),
                            ad.size(), ct.data(), len))
    return std::nullopt;
  return plain;
}

// --- PaireStatique ----------------------------------------------------------

PaireStatique::PaireStatique(Octets secret) : secret_(std::move(secret)) {
  // Must come before the derivation, which reads 32 bytes from the secret whatever the vector's
  // size.
  require_len(secret_, 32, "cle statique");
  publique_.resize(32);
  crypto::x25519_public(publique_.data(), secret_.data());
}

PaireStatique& PaireStatique::operator=(PaireStatique&& autre) noexcept {
  if (this != &autre) {
    // The move would release the old buffer with the secret still in it, so it is wiped first. The
    // self-assignment test keeps this from erasing the pair's own key.
    crypto::wipe(secret_);
    secret_ = std::move(autre.secret_);
    publique_ = std::move(autre.publique_);
  }
  return *this;
}

PaireStatique::~PaireStatique() { crypto::wipe(secret_); }

// --- Handshake --------------------------------------------------------------

Handshake::Handshake(bool initiateur, Octets statique, Octets distant, Octets ephemere,
                     std::string_view prologue)
    : Handshake(initiateur, PaireStatique(std::move(statique)), std::move(distant),
                std::move(ephemere), prologue) {}

Handshake::Handshake(bool initiateur, PaireStatique statique, Octets distant, Octets ephemere,
                     std::string_view prologue)
    : role_initiateur_(initiateur),
      s(statique.secret()),
      s_pub(statique.publique()),
      rs(std::move(distant)),
      e(std::move(ephemere)) {
  // A moved-from pair is empty: it must not pass for a key.
  require_len(s, 32, "cle statique");
  require_len(s_pub, 32, "cle statique");
  require_len(e, 32, "cle ephemere");
  // The protocol name is exactly one hash long: it is used as it is.
  static_assert(kProtocolName.size() == kHashLen);
  h.assign(kProtocolName.begin(), kProtocolName.end());
  // Noise starts the chaining key and the hash from the same value; they part at the first mix.
  ck = h;
  mix_hash(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size());
  // IK's pre-message is the responder's static key, which each side takes from where it knows it.
  // If the initiator holds a wrong key, the two hashes differ from here on and message 1 fails to
  // decrypt.
  const Octets& pre = role_initiateur_ ? rs : s_pub;
  require_len(pre, 32, "cle statique du repondeur");
  mix_hash(pre.data(), pre.size());
}

Handshake Handshake::responder(PaireStatique statique, Octets ephemere,
                               std::string_view prologue) {
  // The remote key starts empty and is filled by read_message1; until then dh_mix refuses it.
  return Handshake(false, std::move(statique), {}, std::move(ephemere), prologue);
}

Handshake Handshake::responder(Octets statique, Octets ephemere, std::string_view prologue) {
  return Handshake(false, std::move(statique), {}, std::move(ephemere), prologue);
}

Handshake Handshake::initiator(PaireStatique statique, Octets distant, Octets ephemere,
                               std::string_view prologue) {
  return Handshake(true, std::move(statique), std::move(distant), std::move(ephemere), prologue);
}

Handshake Handshake::initiator(Octets statique, Octets distant, Octets ephemere,
                               std::string_view prologue) {
  return Handshake(true, std::move(statique), std::move(distant), std::move(ephemere), prologue);
}

Handshake::~Handshake() {
  crypto::wipe(s);
  crypto::wipe(e);
  crypto::wipe(h);
  crypto::wipe(ck);
  crypto::wipe(k);
}

void Handshake::mix_hash(const std::uint8_t* data, std::size_t len) {
  // The new h is SHA-256(h || data). The old h has been absorbed before the result is written over
  // it.
  crypto::Sha256 c;
  c.ajouter(h.data(), h.size());
  c.ajouter(data, len);
  // h stays 32 bytes long from the constructor on: written in place.
  c.terminer(h.data());
}

void Handshake::mix_key(const std::uint8_t* ikm, std::size_t len) {
  // Written over the old chaining key and key in place: a handshake's five
  // mixes allocate nothing.
  std::uint8_t sortie[64];
  Effacer garde(sortie, sizeof sortie);
  hkdf2Vers(sortie, ck, Vue(ikm, len));
  std::memcpy(ck.data(), sortie, 32);
  k.resize(32);
  std::memcpy(k.data(), sortie + 32, 32);
  has_key = true;
  // Each new key restarts its nonce count. Keeping the old count would put this side out of step
  // with a peer that restarts at 0.
  n = 0;
}

void Handshake::dh_mix(const Octets& secret, const Octets& pub) {
  // A step out of order would reach here with a key not yet known.
  if (secret.size() != 32 || pub.size() != 32) echec("poignee de main : etape hors d'ordre");
  std::uint8_t partage[32];
  Effacer garde(partage, sizeof partage);
  // A low-order peer key makes this throw; the guard still wipes the buffer.
  crypto::x25519(partage, secret.data(), pub.data());
  mix_key(partage, sizeof partage);
}

Octets Handshake::encrypt_and_hash(Vue plain) {
  if (!has_key) {
    mix_hash(plain.data(), plain.size());
    return Octets(plain.begin(), plain.end());
  }
  std::uint8_t iv[12];
  TransportKeys::nonce(iv, n);
  Octets ct(plain.size() + kTagLen);
  // h is authenticated as it stood before this ciphertext, so mix_hash must come after the
  // encryption. The receiver keeps the same order.
  crypto::aead_encrypt(ct.data(), ct.data() + plain.size(), k.data(), iv, h.data(), h.size(),
                       plain.data(), plain.size());
  ++n;
  mix_hash(ct.data(), ct.size());
  return ct;
}

Octets Handshake::decrypt_and_hash(Vue ct) {
  if (!has_key) {
    mix_hash(ct.data(), ct.size());
    return Octets(ct.begin(), ct.end());
  }
  if (ct.size() < kTagLen) echec("chiffre trop court");
  std::uint8_t iv[12];
  TransportKeys::nonce(iv, n);
  ++n;
  const std::size_t len = ct.size() - kTagLen;
  Octets plain(len);
  if (!crypto::aead_decrypt(plain.data(), k.data(), iv, ct.data() + len, h.data(), h.size(),
                            ct.data(), len))
    echec("etiquette d'authentification invalide");
  // The ciphertext is hashed, not the plaintext, to match encrypt_and_hash. A bad tag throws
  // before this step, and the handshake cannot be resumed.
  mix_hash(ct.data(), ct.size());
  return plain;
}

Octets Handshake::read_message1(Vue m) {
  if (role_initiateur_) echec("le message 1 est lu par le repondeur");
  if (m.size() < kMessage1Len) echec("message 1 trop court");
  if (m.size() > kMaxMessageLen) echec("message 1 trop long");
  // Message 1 is the 32-byte ephemeral key, the encrypted static key (32 + 16 tag, up to offset
  // 80), then the payload and its tag. With an empty payload that makes 32 + 48 + 16 = 96.
  re.assign(m.begin(), m.begin() + 32);
  mix_hash(re.data(), re.size());
  dh_mix(s, re);                                   // es
  Octets statique = decrypt_and_hash(m.subspan(32, 48));
  // Mixes in the static key just decrypted, so the payload's tag verifies only if the sender also
  // holds that key's secret.
  dh_mix(s, statique);                             // ss
  Octets payload = decrypt_and_hash(m.subspan(80));
  // Only a fully authenticated message hands its static key to the caller.
  rs = std::move(statique);
  return payload;
}

Octets Handshake::write_message2(Vue payload) {
  if (role_initiateur_) echec("le message 2 est ecrit par le repondeur");
  // Leaves room for the ephemeral key and the tag: 65535 - 48 = 65487 bytes at most.
  if (payload.size() > kMaxMessageLen - kMessage2Len) echec("charge utile trop longue");
  Octets e_pub(32);
  crypto::x25519_public(e_pub.data(), e.data());
  mix_hash(e_pub.data(), e_pub.size());
  // Needs re and rs from message 1. Called before read_message1, it throws because both are still
  // empty.
  dh_mix(e, re);  // ee
  // Only the holder of the secret behind rs can reach the same key, so an initiator that reads
  // this message proves its identity by using the resulting keys.
  dh_mix(e, rs);  // se
  complete = true;
  return concat(e_pub, encrypt_and_hash(payload));
}

Octets Handshake::write_message1(Vue payload) {
  if (!role_initiateur_) echec("le message 1 est ecrit par l'initiateur");
  if (payload.size() > kMaxMessageLen - kMessage1Len) echec("charge utile trop longue");
  Octets e_pub(32);
  crypto::x25519_public(e_pub.data(), e.data());
  mix_hash(e_pub.data(), e_pub.size());
  // The responder's key is known in advance, so a cipher key exists before the own static key is
  // sent, and that key never travels in clear.
  dh_mix(e, rs);  // es
  Octets c_s = encrypt_and_hash(s_pub);
  dh_mix(s, rs);  // ss
  Octets c_p = encrypt_and_hash(payload);
  return concat(concat(e_pub, c_s), c_p);
}

Octets Handshake::read_message2(Vue m) {
  if (!role_initiateur_) echec("le message 2 est lu par l'initiateur");
  if (m.size() < kMessage2Len) echec("message 2 trop court");
  if (m.size() > kMaxMessageLen) echec("message 2 trop long");
  re.assign(m.begin(), m.begin() + 32);
  mix_hash(re.data(), re.size());
  dh_mix(e, re);  // ee
  // Equals the responder's product of its ephemeral secret and rs, reached from the opposite
  // halves.
  dh_mix(s, re);  // se
  Octets payload = decrypt_and_hash(m.subspan(32));
  // Set only once the tag has verified, so split refuses a handshake whose second message was
  // rejected.
  complete = true;
  return payload;
}

TransportKeys Handshake::split() const {
  if (!complete) echec("poignee de main incomplete");
  auto [k1, k2] = hkdf2(ck, {});
  // The roles swap the keys so that one side's send key is the other's receive key. A second call
  // returns the same keys, so counters must not restart with it.
  TransportKeys cles = role_initiateur_ ? TransportKeys(k1, k2) : TransportKeys(k2, k1);
  crypto::wipe(k1);
  crypto::wipe(k2);
  return cles;
}

}  // namespace noise

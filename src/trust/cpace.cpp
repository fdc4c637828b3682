/*
 * Turns a shared password into a secret session key, and packs and seals the cards exchanged under
 * keys drawn from it. Both ends must give generateur the same bytes to get the same point;
 * publique multiplies that point by a private scalar to make a share, and deriver combines the
 * scalar with the peer's share and hashes the transcript into the ISK. cles then expands the ISK
 * into separate keys, which suit sceller and ouvrir. No state is kept between calls, so the caller
 * carries each result to the next step.
 */
#include "trust/cpace.h"

#include <cstring>
#include <stdexcept>

#include "trust/elligator.h"
#include "port/primitives.h"
#include "trust/champs.h"

namespace cpace {
namespace {

// Spelled as byte arrays so that sizeof counts no terminating NUL: the length prefixes written
// from it are 8 and 12.
constexpr std::uint8_t kDsi[8] = {'C', 'P', 'a', 'c', 'e', '2', '5', '5'};
constexpr std::uint8_t kDsiIsk[12] = {'C', 'P', 'a', 'c', 'e', '2', '5', '5', '_', 'I', 'S', 'K'};
constexpr std::uint8_t kP[32] = {0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
constexpr std::uint8_t kNonceNul[12] = {};

// Both ends must hash identical label bytes, or their derived keys differ.
constexpr std::string_view kLabelCarteTelephone = "Qqsrwk/benx/dznzvyjto/h4";
constexpr std::string_view kLabelCartePc = "Pcagax/axom/lmidf/q0";
constexpr std::string_view kLabelEngagement = "Rymcch/ylw/zersotwxip/k1";

// One SHA-512 block, less the DSI field (9 bytes) and the pad's own length
// byte.
constexpr std::size_t kBlocMoinsEntete = 128 - 9 - 1;

void ajouter(std::vector<std::uint8_t>& v, const std::uint8_t* p, std::size_t n) {
  // An empty input may come with a null pointer, which memcpy must not receive even for zero
  // bytes.
  if (n == 0) return;
  const std::size_t avant = v.size();
  v.resize(avant + n);
  std::memcpy(v.data() + avant, p, n);
}

// Must agree with ajouter_leb128, since the reservation relies on it: 0 and 127 take one byte, 128
// takes two.
std::size_t octetsLeb128(std::size_t n) {
  std::size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

// Low seven bits first, with the top bit set on each byte but the last: 300 becomes AC 02, and 0
// still writes one byte.
void ajouter_leb128(std::vector<std::uint8_t>& v, std::size_t n) {
  while (n >= 0x80) {
    v.push_back(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  v.push_back(static_cast<std::uint8_t>(n));
}

void ajouter_lv(std::vector<std::uint8_t>& v, const std::uint8_t* p, std::size_t n) {
  ajouter_leb128(v, n);
  ajouter(v, p, n);
}

void ajouter_lp(std::vector<std::uint8_t>& v, std::string_view champ) {
  if (!crypto::ajouterLp(v, champ))
    throw std::length_error("cpace : champ de carte au-dela de 65 535 octets");
}

const std::uint8_t* octets(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

void wipeVecteur(std::vector<std::uint8_t>& v) {
  // Has to precede clear(), which sets the size to 0 and leaves the old bytes in the buffer.
  if (!v.empty()) crypto::wipe(v.data(), v.size());
  v.clear();
}

}  // namespace

std::vector<std::uint8_t> chaine_generateur(const std::uint8_t* ci, std::size_t ciLen,
                                            const std::uint8_t* prs, std::size_t prsLen,
                                            const std::uint8_t* sid, std::size_t sidLen) {
  const std::size_t entete = octetsLeb128(prsLen) + prsLen;
  // A 6-byte password gives entete = 7 and pad = 111, so 9 + 7 + 1 + 111 = 128 bytes and CI starts
  // on the second block. The pad never exceeds 117, so its length fits the single byte counted in
  // the constant. A longer password gets an empty pad, whose zero length is still written.
  const std::size_t pad = entete < kBlocMoinsEntete ? kBlocMoinsEntete - entete : 0;
  std::vector<std::uint8_t> s;
  // Exact size, so the appends never reallocate; a reallocation would free a buffer holding the
  // password without wiping it.
  s.reserve(9 + entete + octetsLeb128(pad) + pad + octetsLeb128(ciLen) + ciLen +
            octetsLeb128(sidLen) + sidLen);
  ajouter_lv(s, kDsi, sizeof kDsi);
  ajouter_lv(s, prs, prsLen);
  ajouter_leb128(s, pad);
  s.insert(s.end(), pad, 0);
  ajouter_lv(s, ci, ciLen);
  ajouter_lv(s, sid, sidLen);
  return s;
}

void reduire_pour_la_carte(std::uint8_t out[32], const std::uint8_t in[32]) {
  std::uint8_t u[32], d[32], n[32];
  std::memcpy(u, in, 32);
  u[31] &= 0x7F;

  // d = u - p; the final borrow is 0 exactly when u >= p.
  std::uint32_t emprunt = 0;
  // A negative difference wraps around in 32 bits and sets bit 31, which becomes the next borrow.
  // One subtraction is enough because u < 2^255 = p + 19: for u = p + 1 the result is 1 with no
  // final borrow.
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t t = std::uint32_t{u[i]} - kP[i] - emprunt;
    d[i] = static_cast<std::uint8_t>(t);
    emprunt = t >> 31;
  }
  std::uint8_t m = static_cast<std::uint8_t>(emprunt - 1);  // all ones when u >= p
  for (int i = 0; i < 32; ++i) u[i] = static_cast<std::uint8_t>((d[i] & m) | (u[i] & ~m));

  // n = p - u, taken when bit 254 is set (u is now below p, so no borrow).
  emprunt = 0;
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t t = std::uint32_t{kP[i]} - u[i] - emprunt;
    n[i] = static_cast<std::uint8_t>(t);
    emprunt = t >> 31;
  }
  // Bit 254 is bit 6 of the last byte. When it is set, p - u is at most 2^254 - 19, so the result
  // always fits in 254 bits; the swap is harmless because the map gives u and -u the same point.
  m = static_cast<std::uint8_t>(0u - ((u[31] >> 6) & 1u));
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>((n[i] & m) | (u[i] & ~m));

  crypto::wipe(u, sizeof u);
  crypto::wipe(d, sizeof d);
  crypto::wipe(n, sizeof n);
}

void carte(std::uint8_t out[32], const std::uint8_t in[32]) {
  std::uint8_t r[32];
  reduire_pour_la_carte(r, in);
  crypto_elligator_map(out, r);
  crypto::wipe(r, sizeof r);
}

void generateur(std::uint8_t g[32], const std::uint8_t* ci, std::size_t ciLen,
                const std::uint8_t* prs, std::size_t prsLen, const std::uint8_t* sid,
                std::size_t sidLen) {
  std::vector<std::uint8_t> chaine = chaine_generateur(ci, ciLen, prs, prsLen, sid, sidLen);
  std::uint8_t h[64];
  crypto::sha512(h, chaine.data(), chaine.size());
  std::uint8_t r[32];
  reduire_pour_la_carte(r, h);
  crypto_elligator_map(g, r);
  crypto::wipe(r, sizeof r);
  crypto::wipe(h, sizeof h);
  wipeVecteur(chaine);
}

void publique(std::uint8_t Y[32], const std::uint8_t y[32], const std::uint8_t g[32]) {
  try {
    crypto::x25519(Y, y, g);
  } catch (const std::runtime_error&) {
    // A low-order generator (probability 2^-250): the share stays zero, and
    // the peer's derivation refuses it.
  }
}

bool deriver(std::uint8_t isk[64], const std::uint8_t y[32], const std::uint8_t pair[32],
             const std::uint8_t* sid, std::size_t sidLen, const std::uint8_t ya[32],
             const std::uint8_t* adA, std::size_t adALen, const std::uint8_t yb[32],
             const std::uint8_t* adB, std::size_t adBLen) {
  std::uint8_t k[32];
  try {
    crypto::x25519(k, y, pair);
  } catch (const std::runtime_error&) {
    crypto::wipe(k, sizeof k);
    crypto::wipe(isk, 64);
    return false;
  }
  std::vector<std::uint8_t> transcription;
  // Room for every prefix (up to five bytes for each variable length), so K is not left behind in
  // a buffer freed by growth.
  transcription.reserve(13 + 5 + sidLen + 33 * 3 + 10 + adALen + adBLen);
  // The order is by role, not by side: both ends pass the initiator's share as ya and the
  // responder's as yb, whichever is their own, or their ISKs differ.
  ajouter_lv(transcription, kDsiIsk, sizeof kDsiIsk);
  ajouter_lv(transcription, sid, sidLen);
  ajouter_lv(transcription, k, 32);
  ajouter_lv(transcription, ya, 32);
  ajouter_lv(transcription, adA, adALen);
  ajouter_lv(transcription, yb, 32);
  ajouter_lv(transcription, adB, adBLen);
  crypto::sha512(isk, transcription.data(), transcription.size());
  wipeVecteur(transcription);
  crypto::wipe(k, sizeof k);
  return true;
}

void cles(const std::uint8_t isk[64], std::uint8_t kTelephone[32], std::uint8_t kPc[32],
          std::uint8_t kEngagement[32]) {
  std::uint8_t mac[64];
  // Labels and outputs are paired by index, so the two arrays must keep the same order.
  const std::string_view labels[3] = {kLabelCarteTelephone, kLabelCartePc, kLabelEngagement};
  std::uint8_t* sorties[3] = {kTelephone, kPc, kEngagement};
  for (int i = 0; i < 3; ++i) {
    crypto::hmac_sha512(mac, isk, 64, octets(labels[i]), labels[i].size());
    std::memcpy(sorties[i], mac, 32);
  }
  crypto::wipe(mac, sizeof mac);
}

void sceller(std::uint8_t* out, const std::uint8_t cle[32], const std::uint8_t* carte,
             std::size_t n) {
  // The tag goes right after the ciphertext, so out needs n + 16 bytes. Sealing two different
  // cards under one key would reuse the keystream.
  crypto::aead_encrypt(out, out + n, cle, kNonceNul, nullptr, 0, carte, n);
}

bool ouvrir(std::uint8_t* out, const std::uint8_t cle[32], const std::uint8_t* scelle,
            std::size_t n) {
  // n leaves out the tag: for 50 sealed bytes the caller passes 34.
  return crypto::aead_decrypt(out, cle, kNonceNul, scelle + n, nullptr, 0, scelle, n);
}

std::vector<std::uint8_t> carte_du_pc(const std::uint8_t cle[32], std::string_view nom,
                                      std::string_view systeme, std::string_view reseau) {
  std::vector<std::uint8_t> c;
  // 34 is the key with its two-byte length, 6 the lengths of the three texts; an empty text still
  // writes its length, so the field count stays fixed.
  c.reserve(34 + 6 + nom.size() + systeme.size() + reseau.size());
  ajouter_lp(c, std::string_view(reinterpret_cast<const char*>(cle), 32));
  ajouter_lp(c, nom);
  ajouter_lp(c, systeme);
  ajouter_lp(c, reseau);
  return c;
}

std::vector<std::uint8_t> carte_du_telephone(const std::uint8_t cle[32],
                                             std::string_view libelle) {
  std::vector<std::uint8_t> c;
  c.reserve(34 + 2 + libelle.size());
  ajouter_lp(c, std::string_view(reinterpret_cast<const char*>(cle), 32));
  ajouter_lp(c, libelle);
  return c;
}

}  // namespace cpace

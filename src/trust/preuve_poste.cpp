/*
 * Turns a shared secret and five texts into a 32-byte authentication code. The message is framed
 * first, then the X25519 result is stretched into a one-use key, and that key signs the message.
 * The hexadecimal entry point only converts at both ends and relies on the binary one for the
 * rest. No state outlives a call.
 */
#include "trust/preuve_poste.h"

#include <mbedtls/md.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "port/hex.h"
#include "port/primitives.h"
#include "trust/champs.h"
#include "trust/hkdf.h"

namespace crypto::preuve_poste {
namespace {

using Message = std::vector<std::uint8_t>;

bool hmac(std::uint8_t out[32], const std::uint8_t* cle, std::size_t cleLen,
          const std::uint8_t* data, std::size_t n) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  return info != nullptr && mbedtls_md_hmac(info, cle, cleLen, data, n, out) == 0;
}

}  // namespace

namespace detail {
bool hkdf32(std::uint8_t out[32], const std::uint8_t* sel, std::size_t selLen,
            const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* info,
            std::size_t infoLen) {
  return hkdf_sha256(out, 32, sel, selLen, ikm, ikmLen, info, infoLen);
}
}  // namespace detail

std::optional<Preuve> preuvePoste(const std::uint8_t secret[32], const std::uint8_t cleDefi[32],
                                  std::string_view usage, std::string_view defi,
                                  std::string_view cleRelais, std::string_view empreinte,
                                  std::string_view extra) {
  Message m;
  // Ten bytes cover the five two-byte length prefixes.
  m.reserve(10 + usage.size() + defi.size() + cleRelais.size() + empreinte.size() + extra.size());
  // The prefixes fix the field boundaries: without them "ab" then "c" would sign the same bytes as
  // "a" then "bc". Leaving here needs no wiping, as no key exists yet.
  if (!ajouterLp(m, usage) || !ajouterLp(m, defi) || !ajouterLp(m, cleRelais) ||
      !ajouterLp(m, empreinte) || !ajouterLp(m, extra))
    return std::nullopt;

  std::uint8_t k[32] = {};
  std::uint8_t okm[32] = {};
  std::optional<Preuve> resultat;
  bool partage = false;
  // The exception is caught here so that control still reaches the wipes below.
  try {
    crypto::x25519(k, secret, cleDefi);
    partage = true;
  } catch (const std::runtime_error&) {
    // a low-order challenge key: no proof
  }
  // ORs all 32 bytes without stopping early, so the time taken does not depend on where a non-zero
  // byte sits.
  std::uint8_t ou = 0;
  for (std::uint8_t b : k) ou |= b;
  if (partage && ou != 0) {
    // Own public key in bytes 0 to 31, challenge key in 32 to 63; swapping them would give another
    // key and a proof the relay cannot match.
    std::uint8_t info[64];
    crypto::x25519_public(info, secret);
    std::memcpy(info + 32, cleDefi, 32);
    Preuve p{};
    if (detail::hkdf32(okm, reinterpret_cast<const std::uint8_t*>(kSel.data()), kSel.size(), k,
                       sizeof k, info, sizeof info) &&
        hmac(p.data(), okm, sizeof okm, m.data(), m.size()))
      resultat = p;
  }
  crypto::wipe(k, sizeof k);
  crypto::wipe(okm, sizeof okm);
  return resultat;
}

std::string preuvePosteHex(const std::uint8_t secret[32], std::string_view cleDefiHex,
                           std::string_view usage, std::string_view defi,
                           std::string_view cleRelais, std::string_view empreinte,
                           std::string_view extra) {
  if (cleDefiHex.size() != 64) return {};
  std::uint8_t cle[32];
  if (!port::lireHex(cleDefiHex, cle, 32)) return {};
  const auto p = preuvePoste(secret, cle, usage, defi, cleRelais, empreinte, extra);
  if (!p) return {};
  return port::ecrireHex(p->data(), p->size());
}

}  // namespace crypto::preuve_poste

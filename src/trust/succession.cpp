/*
 * Judges a sponsor's request to admit a new key through a chain of checks that stops at the first
 * failure. Juger recomputes the proof from an X25519 secret shared with the sponsor, compares it
 * with the one received, then has AleasVus refuse a nonce it still remembers. Juger takes no lock
 * of its own.
 */
#include "trust/succession.h"

#include <stdexcept>

#include "port/hex.h"
#include "port/primitives.h"
#include "trust/rendezvous.h"

namespace succession {
namespace {

bool hexMinuscule(std::string_view s, std::size_t longueur) {
  if (s.size() != longueur) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool horodatageLu(std::string_view s, std::uint64_t& t) {
  // Sixteen digits keep t below 10^16, so the multiplication cannot overflow 64 bits. On a later
  // bad character t holds a partial value.
  if (s.empty() || s.size() > 16) return false;
  t = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    t = t * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

Jugement verdict(std::int32_t code) { return Jugement{code, {}}; }

}  // namespace

const char* nomDuVerdict(std::int32_t code) {
  switch (code) {
    case kParrain: return "parrain";
    case kCle: return "cle";
    case kLibelle: return "libelle";
    case kHeure: return "heure";
    case kPreuve: return "preuve";
    case kRejeu: return "rejeu";
    default: return "";
  }
}

// A stamp is acceptable from 300,000 ms before its time to 300,000 ms after, a span of 600,000 ms.
// An entry exactly that old is still kept, so a nonce is remembered as long as its stamp can pass.
bool AleasVus::retenir(const std::string& alea, std::int64_t maintenantMs) {
  while (!v_.empty() && maintenantMs - v_.front().quand > kMemoireAleas) v_.pop_front();
  for (const Entree& e : v_)
    if (e.alea == alea) return false;
  // A full memory refuses instead of evicting, since forgetting a live nonce would let its request
  // pass twice.
  if (v_.size() >= kAleasMax) return false;
  v_.push_back({alea, maintenantMs});
  return true;
}

Jugement juger(crypto::FonctionHmac hmac, std::span<const std::uint8_t> secretPc,
               std::span<const std::uint8_t> publicPc, const Demande& d,
               const std::function<bool(const std::vector<std::uint8_t>&)>& estApparie,
               std::int64_t maintenantMs, AleasVus& vus) {
  // Later steps read 32 bytes through bare pointers, so a wrong size is the caller's error and
  // gets no verdict.
  if (secretPc.size() != 32 || publicPc.size() != 32)
    throw std::invalid_argument("succession : cle du poste de taille invalide");

  // 1. The sponsor: any case, then a paired key.
  std::string par = d.par;
  for (char& c : par)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (!hexMinuscule(par, 64)) return verdict(kParrain);
  const std::vector<std::uint8_t> parrain = detail::octets(par);
  if (!estApparie(parrain)) return verdict(kParrain);

  // 2. The new key: lower case only, not the PC's nor the sponsor's, and a
  // usable X25519 key.
  if (!hexMinuscule(d.cle, 64)) return verdict(kCle);
  std::vector<std::uint8_t> cle = detail::octets(d.cle);
  if (crypto::egaux(cle.data(), publicPc.data(), 32) || crypto::egaux(cle.data(), parrain.data(), 32))
    return verdict(kCle);
  if (!crypto::cle_publique_utilisable(cle.data())) return verdict(kCle);

  // 3. The label.
  if (d.libelle.empty() || d.libelle.size() > 256 ||
      !appairage::RendezVousPC::libelle_sain(d.libelle))
    return verdict(kLibelle);

  // 4. The time stamp, within 300,000 ms either side of now; the unsigned
  // wrap makes one comparison of both bounds.
  std::uint64_t t = 0;
  if (!horodatageLu(d.horodatage, t)) return verdict(kHeure);
  // With now at 1,000,000, a stamp of 700,000 gives 600,000 and one of 1,300,000 gives 0, both
  // accepted. A stamp of 1,300,001 wraps to 2^64 - 1 and is refused.
  const std::uint64_t ecart = static_cast<std::uint64_t>(maintenantMs) - t +
                              static_cast<std::uint64_t>(kToleranceHorloge);
  if (ecart > static_cast<std::uint64_t>(2 * kToleranceHorloge)) return verdict(kHeure);

  // 5. and 6. The form of the nonce and the proof, then the proof itself.
  if (!hexMinuscule(d.alea, 32) || !hexMinuscule(d.preuve, 64)) return verdict(kPreuve);
  std::uint8_t partage[32];
  try {
    crypto::x25519(partage, secretPc.data(), parrain.data());
  } catch (const std::runtime_error&) {
    return verdict(kPreuve);
  }
  std::array<std::uint8_t, 32> cleHmac{};
  // Both try blocks wipe the secret they hold before an exception leaves.
  try {
    cleHmac = crypto::deriver_cle_succession(hmac, partage, parrain.data(), publicPc.data());
  } catch (...) {
    crypto::wipe(partage, sizeof partage);
    throw;
  }
  crypto::wipe(partage, sizeof partage);
  std::vector<std::uint8_t> calculee;
  try {
    calculee = crypto::preuve_succession(hmac, cleHmac, d.cle, d.libelle, d.horodatage, d.alea);
  } catch (...) {
    crypto::wipe(cleHmac.data(), cleHmac.size());
    throw;
  }
  crypto::wipe(cleHmac.data(), cleHmac.size());
  const std::vector<std::uint8_t> recue = detail::octets(d.preuve);
  // The size is checked first because the comparison reads 32 bytes from each side.
  if (calculee.size() != 32 || !crypto::egaux(calculee.data(), recue.data(), 32))
    return verdict(kPreuve);

  // 7. The nonce, last: a refused request never burns it.
  if (!vus.retenir(d.alea, maintenantMs)) return verdict(kRejeu);
  return Jugement{kAcceptee, std::move(cle)};
}

AleasVus& aleasDeLaSuccession() {
  static AleasVus v;
  return v;
}

std::mutex& muSuccession() {
  // The language initialises a local static once even when threads race, so first callers get the
  // same mutex.
  static std::mutex m;
  return m;
}

namespace detail {
std::vector<std::uint8_t> octets(std::string_view hex) {
  // Callers have checked the digits.
  return port::lireHex(hex.substr(0, hex.size() & ~std::size_t{1})).value_or(std::vector<std::uint8_t>{});
}
}  // namespace detail

}  // namespace succession

/*
 * Plays the phone in a CPace pairing. commencer draws a secret scalar and returns the share made
 * from it, lireReponse combines that state with the PC's answer to derive the keys, and sceller
 * then uses the phone's key. The calls must come in that order, and a new commencer replaces the
 * scalar and the share.
 */
#include "trust_telephone.h"

#include <cstring>

#include "trust/cpace.h"
#include "port/primitives.h"

namespace test {
namespace {
// The phone app's own copy of the channel identifier.
const char kCi[] = "Orvane/pair/cpace/v1";
}  // namespace

TelephoneTest::TelephoneTest(std::uint8_t graine, std::string libelle)
    : publique_(32), libelle_(std::move(libelle)) {
  // The secret is the seed byte repeated 32 times, so equal seeds give equal key pairs.
  Octets secret(32, graine);
  crypto::x25519_public(publique_.data(), secret.data());
}

TelephoneTest::Octets TelephoneTest::commencer(const Octets& prs, const Octets& sid) {
  sid_ = sid;
  y_.assign(32, 0);
  crypto::aleatoire(y_.data(), y_.size());
  std::uint8_t g[32];
  cpace::generateur(g, reinterpret_cast<const std::uint8_t*>(kCi), std::strlen(kCi), prs.data(),
                    prs.size(), sid.data(), sid.size());
  ya_.assign(32, 0);
  cpace::publique(ya_.data(), y_.data(), g);
  return ya_;
}

std::optional<TelephoneTest::Octets> TelephoneTest::lireReponse(const Octets& b) {
  // 48 is the 32-byte share plus the 16-byte seal overhead; an answer of exactly 48 bytes carries
  // an empty card.
  if (b.size() < 48) return std::nullopt;
  const std::uint8_t* yb = b.data();
  std::uint8_t isk[64];
  // yb is passed twice, as the share to combine with y_ and as the PC's entry after ya_. Both
  // associated data fields are empty.
  if (!cpace::deriver(isk, y_.data(), yb, sid_.data(), sid_.size(), ya_.data(), nullptr, 0, yb,
                      nullptr, 0))
    return std::nullopt;
  kTelephone_.assign(32, 0);
  kPc_.assign(32, 0);
  kEngagement_.assign(32, 0);
  cpace::cles(isk, kTelephone_.data(), kPc_.data(), kEngagement_.data());
  const std::size_t n = b.size() - 48;
  Octets carte(n);
  if (!cpace::ouvrir(carte.data(), kPc_.data(), b.data() + 32, n)) return std::nullopt;
  return carte;
}

TelephoneTest::Octets TelephoneTest::sceller(const Octets& carte) const {
  // Sealing adds 16 bytes: a 40-byte card gives 56.
  Octets s(carte.size() + 16);
  cpace::sceller(s.data(), kTelephone_.data(), carte.data(), carte.size());
  return s;
}

TelephoneTest::Octets TelephoneTest::carteScellee() const {
  return sceller(cpace::carte_du_telephone(publique_.data(), libelle_));
}

std::vector<std::uint8_t> motDePasse(const std::string& court, const std::string& code) {
  // The parts are joined with no separator: "AB" and "12" give AB12.
  std::vector<std::uint8_t> p(court.begin(), court.end());
  p.insert(p.end(), code.begin(), code.end());
  return p;
}

}  // namespace test

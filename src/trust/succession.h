// Succession: a phone already paired (the sponsor, "parrain") vouches for a
// new phone key without a pairing rendezvous, by an HMAC-SHA-256 proof under
// a key that only the sponsor and this PC can derive (see cle_taches.h).
//
// The judgement and the nonce memory run only with muSuccession() held by
// the caller for the whole judgement; the is-paired predicate takes the
// pairing store's mutex inside (lock order: succession, then store).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/cle_taches.h"

namespace succession {

// The request's texts, as the local API read them (undecoded).
struct Demande {
  std::string par;         // sponsor key: 64 hex digits, either case
  std::string cle;         // new key: 64 lower-case hex digits
  std::string libelle;     // UTF-8, 1 to 256 bytes
  std::string horodatage;  // sponsor's clock, ms since 1970, 1 to 16 digits
  std::string alea;        // 32 lower-case hex digits
  std::string preuve;      // 64 lower-case hex digits
};

// Verdicts; the local API replies with nomDuVerdict for every code but 0.
inline constexpr std::int32_t kAcceptee = 0;
inline constexpr std::int32_t kParrain = 1;
inline constexpr std::int32_t kCle = 2;
inline constexpr std::int32_t kLibelle = 3;
inline constexpr std::int32_t kHeure = 4;
inline constexpr std::int32_t kPreuve = 5;
inline constexpr std::int32_t kRejeu = 6;

// "parrain", "cle", "libelle", "heure", "preuve", "rejeu"; "" for 0 and for
// an unknown code.
const char* nomDuVerdict(std::int32_t code);

struct Jugement {
  std::int32_t code = kAcceptee;
  std::vector<std::uint8_t> cle;  // the 32 bytes of `cle` when accepted, else empty
};

inline constexpr std::int64_t kToleranceHorloge = 300000;  // ms
inline constexpr std::int64_t kMemoireAleas = 600000;      // ms
inline constexpr std::size_t kAleasMax = 1024;

// The nonces of accepted requests of the last 600,000 ms, oldest first, at
// most 1,024. Not thread-safe: guarded by muSuccession().
class AleasVus {
 public:
  // Forgets the entries older than 600,000 ms, then remembers `alea` and
  // returns true, unless it is still remembered or the memory is full.
  bool retenir(const std::string& alea, std::int64_t maintenantMs);
  std::size_t taille() const { return v_.size(); }

 private:
  struct Entree {
    std::string alea;
    std::int64_t quand;
  };
  std::deque<Entree> v_;
};

// Checks in order: sponsor, new key, label, time stamp, proof, nonce; the
// first failure gives its verdict and nothing is remembered. `secretPc` and
// `publicPc` are the identity's 32-byte keys (std::invalid_argument
// otherwise). Exceptions of `hmac` propagate.
Jugement juger(crypto::FonctionHmac hmac, std::span<const std::uint8_t> secretPc,
               std::span<const std::uint8_t> publicPc, const Demande& demande,
               const std::function<bool(const std::vector<std::uint8_t>&)>& estApparie,
               std::int64_t maintenantMs, AleasVus& vus);

// The process-wide nonce memory and its mutex, created on first use.
AleasVus& aleasDeLaSuccession();
std::mutex& muSuccession();

namespace detail {
// Pairs of hex digits to bytes with no validation (callers check first); a
// last unpaired digit is ignored.
std::vector<std::uint8_t> octets(std::string_view hex);
}  // namespace detail

}  // namespace succession

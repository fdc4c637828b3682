/*
 * Derives two 32-byte keys from a shared secret and computes the proof of a succession request.
 * Both derivations run the same two HMAC steps and differ in their label and peer key. The HMAC is
 * a parameter, so nothing here depends on a platform's provider, and whatever it throws reaches
 * the caller.
 */
#include "trust/cle_taches.h"

#include "port/primitives.h"
#include "trust/champs.h"

namespace crypto {
namespace {

constexpr std::string_view kLabelSuccession = "Wyth/plonkerat/zq5ux";
constexpr std::string_view kLabelTaches = "Fjeb/drummok/a3x";
constexpr std::string_view kChampSuccession = "succession";

Empan octets(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> deriver(FonctionHmac hmac, std::string_view label,
                                     const std::uint8_t partage[32], const std::uint8_t pair[32],
                                     const std::uint8_t pc[32]) {
  // Extract step: the label is the HMAC key and the secret is the data.
  std::array<std::uint8_t, 32> prk = hmac(octets(label), {Empan(partage, 32)});
  static constexpr std::uint8_t kUn[1] = {0x01};
  // Expand step: one HMAC gives all 32 bytes needed, so the block counter stops at 1. Swapping
  // pair and pc would give another key.
  std::array<std::uint8_t, 32> cle = hmac(prk, {Empan(pair, 32), Empan(pc, 32), Empan(kUn)});
  // Whoever holds this intermediate key can recompute the result, so it is erased once used.
  wipe(prk.data(), prk.size());
  return cle;
}

}  // namespace

std::array<std::uint8_t, 32> deriver_cle_succession(FonctionHmac hmac, const std::uint8_t partage[32],
                                                    const std::uint8_t parrain[32],
                                                    const std::uint8_t pc[32]) {
  return deriver(hmac, kLabelSuccession, partage, parrain, pc);
}

std::array<std::uint8_t, 32> deriver_cle_taches(FonctionHmac hmac, const std::uint8_t partage[32],
                                                const std::uint8_t app[32],
                                                const std::uint8_t pc[32]) {
  return deriver(hmac, kLabelTaches, partage, app, pc);
}

std::vector<std::uint8_t> preuve_succession(FonctionHmac hmac, Empan cle, std::string_view cleTexte,
                                            std::string_view libelle, std::string_view horodatage,
                                            std::string_view alea) {
  const std::string_view champs[] = {kChampSuccession, cleTexte, libelle, horodatage, alea};
  std::size_t total = 0;
  for (std::string_view c : champs) {
    // Checked before anything is built, so the proof can't cover a message with a field missing. A
    // real proof has 32 bytes, which tells it from this empty result.
    if (c.size() > 0xFFFF) return {};
    total += 2 + c.size();
  }
  std::vector<std::uint8_t> message;
  message.reserve(total);
  // The prefixes bind the field boundaries: "ab", "c" gives 00 02 61 62 00 01 63, while "a", "bc"
  // gives 00 01 61 00 02 62 63.
  for (std::string_view c : champs) ajouterLp(message, c);  // sizes checked above
  const std::array<std::uint8_t, 32> mac = hmac(cle, {Empan(message)});
  return std::vector<std::uint8_t>(mac.begin(), mac.end());
}

}  // namespace crypto

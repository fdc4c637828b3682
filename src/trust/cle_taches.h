// HMAC-SHA-256 and the two keys derived from the X25519 secret that the PC
// shares with a phone: the succession key (a paired phone vouching for a new
// one) and the tasks key (handed to agent-tasks for one paired app key).
// Stateless; any thread may call at any time.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace crypto {

using Empan = std::span<const std::uint8_t>;

// HMAC-SHA-256 of the spans, in order, under a key of any length (CNG on
// Windows). Throws std::runtime_error naming the failed call ("BCryptHashData
// a echoue"...) when the system provider fails.
std::array<std::uint8_t, 32> hmac_sha256(Empan cle, std::initializer_list<Empan> morceaux);

// The HMAC the derivations and the proof use; the system passes hmac_sha256.
using FonctionHmac = std::array<std::uint8_t, 32> (*)(Empan, std::initializer_list<Empan>);

// HKDF-SHA-256 (RFC 5869) with salt = the label, input key material = the
// 32-byte shared secret, info = peer key || PC key, 32 bytes out. Labels:
// "Wyth/plonkerat/zq5ux" with the sponsor's key, "Fjeb/drummok/a3x" with the
// app's key.
std::array<std::uint8_t, 32> deriver_cle_succession(FonctionHmac hmac, const std::uint8_t partage[32],
                                                    const std::uint8_t parrain[32],
                                                    const std::uint8_t pc[32]);
std::array<std::uint8_t, 32> deriver_cle_taches(FonctionHmac hmac, const std::uint8_t partage[32],
                                                const std::uint8_t app[32],
                                                const std::uint8_t pc[32]);

// HMAC(key, lp16("succession") lp16(cle) lp16(libelle) lp16(horodatage)
// lp16(alea)), the texts taken as bytes exactly as received; lp16 is a 16-bit
// big-endian length. Empty when a field is 65,536 bytes or longer.
std::vector<std::uint8_t> preuve_succession(FonctionHmac hmac, Empan cle, std::string_view cleTexte,
                                            std::string_view libelle, std::string_view horodatage,
                                            std::string_view alea);

}  // namespace crypto

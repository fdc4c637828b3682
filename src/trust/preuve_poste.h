// The workstation proof: the PC shows the relay that it holds its identity
// secret. Key = HKDF-SHA-256(salt kSel, ikm X25519(secret, challenge key),
// info own public key || challenge key); proof = HMAC-SHA-256 under that key
// of the length-prefixed usage, challenge, relay key, own fingerprint and
// extra. Stateless, callable from any thread, never throws for input reasons,
// logs nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crypto::preuve_poste {

inline constexpr std::string_view kSel = "Kvoz/mulbrat-hesx/d8q4";
inline constexpr std::string_view kUsageAnnonce = "annonce";
inline constexpr std::string_view kUsageDeclaration = "declaration";
inline constexpr std::string_view kUsageSuccession = "succession";

using Preuve = std::array<std::uint8_t, 32>;

// Nothing when a text is longer than 65 535 bytes, the shared secret is all
// zero (low-order challenge key) or a digest call fails.
std::optional<Preuve> preuvePoste(const std::uint8_t secret[32], const std::uint8_t cleDefi[32],
                                  std::string_view usage, std::string_view defi,
                                  std::string_view cleRelais, std::string_view empreinte,
                                  std::string_view extra);

// Same, with the challenge key as exactly 64 hexadecimal digits (either
// case); the proof as 64 lower-case hexadecimal digits, "" on any failure.
std::string preuvePosteHex(const std::uint8_t secret[32], std::string_view cleDefiHex,
                           std::string_view usage, std::string_view defi,
                           std::string_view cleRelais, std::string_view empreinte,
                           std::string_view extra);

namespace detail {
// HKDF-SHA-256 (RFC 5869) cut to its first 32-byte block; false when a
// digest call fails. Exposed so that the step can be checked on its own.
bool hkdf32(std::uint8_t out[32], const std::uint8_t* sel, std::size_t selLen,
            const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* info,
            std::size_t infoLen);
}  // namespace detail

}  // namespace crypto::preuve_poste

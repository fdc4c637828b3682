// Which relay to reach: relay.conf in the agent's data folder, overridden by
// ORVANE_RELAY_HOST, ORVANE_RELAY_TOKEN and ORVANE_RELAY_PORT. The agent
// only reads relay.conf; another program writes it. Nothing is cached: each
// load re-reads the file and the environment.
//
// relay.conf, 8-bit text, optional UTF-8 byte-order mark:
//   host=relay.example.net
//   token_protege=<base64 of a DPAPI blob of the token, for this account>
//   port=48103
// Lines end at CR or LF; keys are exact; the last occurrence of a key wins;
// anything else is ignored. There is no plain token key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

inline constexpr std::uint16_t kPortRelaiParDefaut = 48103;

struct RelayConfig {
  std::string host;
  std::string token;          // plain token, from token_protege or the environment
  std::string token_protege;  // as read, kept to tell "unreadable here" from "missing"
  std::uint16_t port = kPortRelaiParDefaut;  // 0: invalid

  bool utilisable() const { return !host.empty() && !token.empty() && port != 0; }
};

// Never fails: whatever cannot be read keeps its default. When this process
// runs as LocalSystem and the data folder is not to be trusted (see
// agent/dossier_donnees.h), relay.conf is ignored; the environment applies.
RelayConfig loadRelayConfig();

// The record that the file content alone gives: no unprotecting, no
// environment.
RelayConfig lireRelayConfigTexte(std::string_view texte);

// A cheap change stamp of relay.conf ("sizeHigh:sizeLow:writeHigh:writeLow"),
// empty when its attributes cannot be read. Only equality has meaning.
std::string temoinRelayConfig();

namespace detail {

inline constexpr std::size_t kLectureMax = 65535;  // reading stops past this

// relay.conf in the data folder (empty when no folder can be named);
// computed at every call, never creates it.
std::filesystem::path relayConfigPath();

// A file beside relay.conf ("relay-empreinte.conf", "encodage.conf",
// "sorties-coupees.txt"): the relay.conf path with its last 10 characters
// replaced by `nom`. Readers of these files must also ask
// agent::dossierDonneesDeConfiance() first.
std::filesystem::path cheminVoisin(std::string_view nom);
std::filesystem::path cheminVoisin(const std::filesystem::path& relayConf, std::string_view nom);

// The trimmed value of an environment variable, or the empty text.
std::string env(const char* nom);

// Without leading and trailing spaces, tabs, CRs and LFs.
std::string trim(std::string_view texte);

// The port rule of the file and of ORVANE_RELAY_PORT, on a trimmed value:
// empty or zero gives 48103; more than 5 characters, a non-digit or a value
// above 65535 gives 0.
std::uint16_t lirePort(std::string_view valeur);

// Base64 of a protected blob to the plain token (trimmed); empty on any
// failure.
std::string ouvrirTokenProtege(const std::string& base64);
// The system's base64 decoding (CryptStringToBinaryA on Windows); nothing
// when the text does not decode or decodes to no byte.
std::optional<std::vector<std::uint8_t>> decoderBase64(const std::string& base64);

// The loading steps over a given file, with the trust decision made.
RelayConfig chargerDepuis(const std::filesystem::path& fichier, bool dossierDeConfiance);

// Reads at most a little past kLectureMax bytes of the file, sharing it
// fully with its writer; empty when it cannot be opened.
std::string lireFichierConfig(const std::filesystem::path& fichier);

}  // namespace detail
}  // namespace agent

// Loading joins the file, the protected token and the environment; apart
// from the parsing so that the parser links without the data protection.
#include "agent/dossier_donnees.h"
#include "agent/relay_config.h"

namespace agent {
namespace detail {

RelayConfig chargerDepuis(const std::filesystem::path& fichier, bool dossierDeConfiance) {
  RelayConfig c = lireRelayConfigTexte(dossierDeConfiance ? lireFichierConfig(fichier)
                                                          : std::string());
  if (!c.token_protege.empty()) c.token = ouvrirTokenProtege(c.token_protege);
  const std::string host = env("ORVANE_RELAY_HOST");
  if (!host.empty()) c.host = host;
  const std::string token = env("ORVANE_RELAY_TOKEN");
  if (!token.empty()) c.token = token;
  const std::string port = env("ORVANE_RELAY_PORT");
  if (!port.empty()) c.port = lirePort(port);
  return c;
}

}  // namespace detail

RelayConfig loadRelayConfig() {
  const std::filesystem::path fichier = detail::relayConfigPath();
  return detail::chargerDepuis(fichier, dossierDonneesDeConfiance(fichier.parent_path()));
}

}  // namespace agent

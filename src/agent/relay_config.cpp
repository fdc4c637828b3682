/*
 * Turns relay.conf text into a RelayConfig and builds the paths of that file and its neighbours.
 * The parser cuts the text into lines, splits each at an equals sign and trims both halves, so
 * lirePort receives a value without outer blanks. No file is opened here, and token_protege stays
 * encoded.
 */
#include "agent/relay_config.h"

#include "agent/dossier_donnees.h"


namespace agent {
namespace detail {
namespace {

bool blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string trim(std::string_view t) {
  std::size_t debut = 0, fin = t.size();
  while (debut < fin && blanc(t[debut])) ++debut;
  while (fin > debut && blanc(t[fin - 1])) --fin;
  return std::string(t.substr(debut, fin - debut));
}

std::uint16_t lirePort(std::string_view v) {
  if (v.empty()) return kPortRelaiParDefaut;
  if (v.size() > 5) return 0;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // At most five digits get here, so n peaks at 99999 and cannot overflow.
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n == 0) return kPortRelaiParDefaut;
  if (n > 65535) return 0;
  return static_cast<std::uint16_t>(n);
}

std::filesystem::path relayConfigPath() {
  const std::filesystem::path dossier = dossierDonnees();
  // No folder: no path, rather than one relative to wherever we run.
  if (dossier.empty()) return std::filesystem::path();
  return dossier / "relay.conf";
}

std::filesystem::path cheminVoisin(const std::filesystem::path& relayConf, std::string_view nom) {
  if (relayConf.empty()) return std::filesystem::path();
  auto texte = relayConf.native();
  constexpr std::size_t kNom = 10;  // "relay.conf"
  // With "/d/relay.conf" and "encodage.conf", 13 - 10 leaves "/d/", giving "/d/encodage.conf".
  texte.resize(texte.size() >= kNom ? texte.size() - kNom : 0);
  for (char c : nom) texte.push_back(static_cast<decltype(texte)::value_type>(c));
  return std::filesystem::path(texte);
}

std::filesystem::path cheminVoisin(std::string_view nom) {
  return cheminVoisin(relayConfigPath(), nom);
}

}  // namespace detail

RelayConfig lireRelayConfigTexte(std::string_view texte) {
  RelayConfig c;
  if (texte.substr(0, 3) == "\xEF\xBB\xBF") texte.remove_prefix(3);
  while (!texte.empty()) {
    const std::size_t fin = texte.find_first_of("\r\n");
    const std::string_view brute = texte.substr(0, fin);
    // A CRLF pair ends the line at CR; the LF then yields an empty line, skipped below.
    texte.remove_prefix(fin == std::string_view::npos ? texte.size() : fin + 1);

    const std::string ligne = detail::trim(brute);
    // Splitting at the first equals sign keeps base64 padding inside the value.
    const std::size_t egal = ligne.find('=');
    if (ligne.empty() || egal == std::string::npos) continue;
    const std::string cle = detail::trim(std::string_view(ligne).substr(0, egal));
    std::string valeur = detail::trim(std::string_view(ligne).substr(egal + 1));
    if (cle == "host")
      c.host = std::move(valeur);
    else if (cle == "token_protege")
      c.token_protege = std::move(valeur);
    else if (cle == "port")
      c.port = detail::lirePort(valeur);
  }
  return c;
}

}  // namespace agent

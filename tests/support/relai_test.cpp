/*
 * Drives a test relay through its control socket. Each operation is a JSON line handed to
 * commande, which opens a connection of its own, sends the line and reads one line back.
 * configurerAgent instead prepares the agent's side: the pin file and the environment variables
 * that lead to this relay.
 */
#include "relai_test.h"

#include <filesystem>

#include "agent/relay_config.h"
#include "network/tls_relai.h"
#include "port/tcp.h"
#include "support.h"

namespace test {

std::string RelaiDeTest::commande(const std::string& json, std::uint32_t delaiMs) const {
  port::DemarrageReseau reseau;
  port::ConnexionTcp c;
  if (!c.connecter("127.0.0.1", controle, delaiMs)) return {};
  const std::string ligne = json + "\n";
  if (c.envoyer(reinterpret_cast<const std::uint8_t*>(ligne.data()), ligne.size()) !=
      static_cast<std::int32_t>(ligne.size()))
    return {};
  std::string rep;
  std::uint8_t tampon[4096];
  // A reply may come in pieces, so reading goes on until a line feed; if the connection ends
  // first, what came so far is returned.
  while (rep.find('\n') == std::string::npos) {
    const std::int32_t n = c.recevoir(tampon, sizeof tampon);
    if (n <= 0) break;
    rep.append(reinterpret_cast<const char*>(tampon), static_cast<std::size_t>(n));
  }
  const auto fin = rep.find('\n');
  return fin == std::string::npos ? rep : rep.substr(0, fin);
}

std::string RelaiDeTest::enregistrements() const { return commande("{\"op\":\"records\"}"); }

std::string RelaiDeTest::attendre(const std::string& chemin, int n, std::uint32_t delaiMs) const {
  const std::string json = chemin == "null" ? std::string("null") : "\"" + chemin + "\"";
  // The control call gets 5 s more than the relay's own wait, 10 s for the default 5 s, so an
  // answer given at the time-out can still arrive.
  return commande("{\"op\":\"wait\",\"path\":" + json + ",\"count\":" + std::to_string(n) +
                      ",\"timeout_ms\":" + std::to_string(delaiMs) + "}",
                  delaiMs + 5000);
}

void RelaiDeTest::livrer(int nature, const std::string& base64) const {
  commande("{\"op\":\"deliver\",\"kind\":" + std::to_string(nature) + ",\"request\":\"" + base64 + "\"}");
}

void RelaiDeTest::remettre() const {
  commande("{\"op\":\"mode\",\"mode\":\"normal\"}");
  for (const char* chemin : {"/directory/agent", "/directory/telephones", "/directory/pair/reply",
                             "/directory/commande/reponse"})
    commande(std::string("{\"op\":\"status\",\"path\":\"") + chemin + "\",\"status\":0}");
}

void RelaiDeTest::configurerAgent() const {
  const auto fichier = agent::detail::cheminEmpreinte();
  // ecrireFichier does not create folders, so the parent must exist first.
  std::filesystem::create_directories(fichier.parent_path());
  ecrireFichier(fichier, "empreinte=" + pin + "\r\n");
  ecrireEnvironnement("ORVANE_RELAY_HOST", std::string("127.0.0.1"));
  ecrireEnvironnement("ORVANE_RELAY_PORT", std::to_string(port));
  ecrireEnvironnement("ORVANE_RELAY_TOKEN", jeton);
}

int occurrences(const std::string& texte, const std::string& motif) {
  int n = 0;
  // The search resumes after the whole match, so overlaps are not counted: "aa" occurs twice in
  // "aaaa", at 0 and 2.
  for (std::size_t i = texte.find(motif); i != std::string::npos; i = texte.find(motif, i + motif.size()))
    ++n;
  return n;
}

}  // namespace test

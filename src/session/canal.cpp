/*
 * Reads single fields out of flat JSON text by searching for the quoted key, without parsing the
 * structure. Every reader goes through debutValeur to find where the value starts, then applies
 * its own rule for where it ends. Failures come back as an empty string or 0, so a caller cannot
 * tell an absent field from an invalid one.
 */
#include "session/canal.h"

namespace agent::canal {

std::size_t debutValeur(const std::string& texte, const std::string& cle) {
  const std::string motif = "\"" + cle + "\"";
  std::size_t i = texte.find(motif);
  if (i == std::string::npos) return std::string::npos;
  i = texte.find(':', i + motif.size());
  if (i == std::string::npos) return std::string::npos;
  ++i;
  while (i < texte.size() && (texte[i] == ' ' || texte[i] == '\t')) ++i;
  // Callers index the text at the result after testing only for npos, so a position at the end
  // must not be returned.
  return i < texte.size() ? i : std::string::npos;
}

std::string champRelai(const std::string& texte, const std::string& nom) {
  const std::size_t i = debutValeur(texte, nom);
  if (i == std::string::npos) return {};
  if (texte[i] == '"') return champTexte(texte, nom);
  // A bare value such as true or null has no leading digit or '-' and gives an empty string.
  std::size_t fin = i;
  while (fin < texte.size() && ((texte[fin] >= '0' && texte[fin] <= '9') || texte[fin] == '-'))
    ++fin;
  return texte.substr(i, fin - i);
}

std::string champTexte(const std::string& texte, const std::string& cle) {
  const std::size_t i = debutValeur(texte, cle);
  if (i == std::string::npos || texte[i] != '"') return {};
  const std::size_t fin = texte.find('"', i + 1);
  if (fin == std::string::npos) return {};
  return texte.substr(i + 1, fin - i - 1);
}

namespace {

std::int32_t port(const std::string& texte, const std::string& cle) {
  std::size_t i = debutValeur(texte, cle);
  if (i == std::string::npos) return 0;
  std::int32_t v = 0;
  bool chiffre = false;
  for (; i < texte.size() && texte[i] >= '0' && texte[i] <= '9'; ++i) {
    chiffre = true;
    v = v * 10 + (texte[i] - '0');
    // Checked at each digit, so v stays below 655360 and cannot overflow however long the number.
    // 70000 gives 0, as do "-1" and a quoted number, while 48101x gives 48101.
    if (v > 65535) return 0;
  }
  return chiffre ? v : 0;
}

}  // namespace

AnnonceSession lireAnnonceSession(const std::string& texte) {
  AnnonceSession a;
  a.session_id = champTexte(texte, "session_id");
  a.relay_ip = champTexte(texte, "relay_ip");
  a.video_port = port(texte, "video_port");
  a.cmd_port = port(texte, "cmd_port");
  return a;
}

}  // namespace agent::canal

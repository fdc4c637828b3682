#include "session/canal.h"

namespace agent::canal {
namespace {

// Index of the first character of a key's value: after the first ':' that
// follows the quoted key and its spaces and tabs. npos when the key or the
// ':' is missing or nothing follows. No escape handling: flat objects only.
std::size_t debutValeur(const std::string& texte, const std::string& cle) {
  const std::string motif = "\"" + cle + "\"";
  std::size_t i = texte.find(motif);
  if (i == std::string::npos) return std::string::npos;
  i = texte.find(':', i + motif.size());
  if (i == std::string::npos) return std::string::npos;
  ++i;
  while (i < texte.size() && (texte[i] == ' ' || texte[i] == '\t')) ++i;
  return i < texte.size() ? i : std::string::npos;
}

}  // namespace

std::string champRelai(const std::string& texte, const std::string& nom) {
  const std::size_t i = debutValeur(texte, nom);
  if (i == std::string::npos) return {};
  if (texte[i] == '"') {
    const std::size_t fin = texte.find('"', i + 1);
    if (fin == std::string::npos) return {};
    return texte.substr(i + 1, fin - i - 1);
  }
  std::size_t fin = i;
  while (fin < texte.size() && ((texte[fin] >= '0' && texte[fin] <= '9') || texte[fin] == '-'))
    ++fin;
  return texte.substr(i, fin - i);
}

namespace {

std::string texteCite(const std::string& texte, const std::string& cle) {
  const std::size_t i = debutValeur(texte, cle);
  if (i == std::string::npos || texte[i] != '"') return {};
  const std::size_t fin = texte.find('"', i + 1);
  if (fin == std::string::npos) return {};
  return texte.substr(i + 1, fin - i - 1);
}

std::int32_t port(const std::string& texte, const std::string& cle) {
  std::size_t i = debutValeur(texte, cle);
  if (i == std::string::npos) return 0;
  std::int32_t v = 0;
  bool chiffre = false;
  for (; i < texte.size() && texte[i] >= '0' && texte[i] <= '9'; ++i) {
    chiffre = true;
    v = v * 10 + (texte[i] - '0');
    if (v > 65535) return 0;
  }
  return chiffre ? v : 0;
}

}  // namespace

AnnonceSession lireAnnonceSession(const std::string& texte) {
  AnnonceSession a;
  a.session_id = texteCite(texte, "session_id");
  a.relay_ip = texteCite(texte, "relay_ip");
  a.video_port = port(texte, "video_port");
  a.cmd_port = port(texte, "cmd_port");
  return a;
}

}  // namespace agent::canal

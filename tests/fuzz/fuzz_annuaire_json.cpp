// The relay directory's replies and commands, read field by field: any text
// must leave the challenge state made only of what the reply carried, and
// the readers inside the text's bounds.
#include <cstdint>
#include <string>

#include "network/canal_annuaire.h"
#include "network/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Mostly the two statuses the readers act on.
  const int status = data[0] == 0 ? 200 : data[0] == 1 ? 403 : 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string texte(reinterpret_cast<const char*>(data + 2), size - 2);
  for (const char* cle : {"error", "defi", "cle_defi", "ticket", "request", "kind"}) {
    const std::string v = agent::canal::champTexte(texte, cle);
    if (v.size() > texte.size() || v.find('"') != std::string::npos) __builtin_trap();
    const std::size_t i = agent::canal::debutValeur(texte, cle);
    if (i != std::string::npos && i >= texte.size()) __builtin_trap();
  }
  agent::canal::EtatPreuve etat{"d0", "k0", "00"};
  (void)agent::canal::apresAnnonce(etat, status, texte, false);
  if (etat.defi.size() > texte.size() + 2 || etat.ticket.size() > texte.size() + 2) __builtin_trap();
  for (const char c : etat.ticket)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
  const auto a = agent::canal::lireAnnonceSession(texte);
  if (a.video_port < 0 || a.video_port > 65535 || a.cmd_port < 0 || a.cmd_port > 65535) __builtin_trap();
  const auto octets = agent::base64Decode(agent::canal::champTexte(texte, "request"));
  if (octets.size() > texte.size()) __builtin_trap();
  return 0;
}

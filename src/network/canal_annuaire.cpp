#include "network/canal_annuaire.h"

#include "local/json.h"
#include "network/tls_relai.h"
#include "trust/identity.h"
#include "trust/preuve_poste.h"

namespace agent::canal {
namespace {

std::string cite(const std::string& s) { return "\"" + json::echapper(s) + "\""; }

bool hexMinuscule(const std::string& s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string corpsReleve(const std::string& cle, const std::string& defi, const std::string& preuve,
                        int attenteMs) {
  return "{\"cle\":" + cite(cle) + ",\"defi\":" + cite(defi) + ",\"preuve\":" + cite(preuve) +
         ",\"attente_ms\":" + std::to_string(attenteMs) + "}";
}

std::string corpsDepart(const std::string& cle, const std::string& defi, const std::string& preuve) {
  return "{\"cle\":" + cite(cle) + ",\"defi\":" + cite(defi) + ",\"preuve\":" + cite(preuve) +
         ",\"depart\":true}";
}

std::string corpsReponse(const std::string& payload) { return "{\"payload\":" + cite(payload) + "}"; }

bool estRefusPreuve(int status, const std::string& reponse) {
  return status == 403 && champTexte(reponse, "error") == "preuve_refusee";
}

bool apresAnnonce(EtatPreuve& etat, int status, const std::string& reponse, bool dejaRetente) {
  const bool refuse = estRefusPreuve(status, reponse);
  if (status != 200 && !refuse) return false;
  std::string defi = champTexte(reponse, "defi");
  std::string cle = champTexte(reponse, "cle_defi");
  if (!defi.empty() && !cle.empty()) {
    etat.defi = std::move(defi);
    etat.cle_defi = std::move(cle);
  }
  if (refuse) return !dejaRetente;
  std::string ticket = champTexte(reponse, "ticket");
  if (!ticket.empty() && hexMinuscule(ticket)) etat.ticket = std::move(ticket);
  return false;
}

}  // namespace agent::canal

namespace agent {

std::string prouver(const Identity& identite, const canal::EtatPreuve& etat, std::string_view usage,
                    std::string_view extra) {
  if (etat.cle_defi.empty() || identite.secret.size() != 32) return {};
  try {
    return crypto::preuve_poste::preuvePosteHex(identite.secret.data(), etat.cle_defi, usage,
                                                etat.defi, empreinteRetenue(),
                                                identite.fingerprint(), extra);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace agent

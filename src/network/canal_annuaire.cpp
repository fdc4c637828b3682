/*
 * Builds the JSON bodies sent to the relay and keeps the challenge exchange going between them.
 * prouver makes a proof from the stored challenge, a body carries it, and apresAnnonce reads the
 * answer, stores the next challenge and says whether to send again. An empty state gives an empty
 * proof, and a refusal that brings a challenge lets the second try carry a real one.
 */
#include "network/canal_annuaire.h"

#include "port/json.h"
#include "network/tls_relai.h"
#include "trust/identity.h"
#include "trust/preuve_poste.h"

namespace agent::canal {
namespace {

// Appends `"` + the escaped text + `"`.
void cite(std::string& out, const std::string& s) {
  out.push_back('"');
  out += json::echapper(s);
  out.push_back('"');
}

// An empty text passes, so a caller that needs a value must test for that itself.
bool hexMinuscule(const std::string& s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// {"cle":..,"defi":..,"preuve":.., then the closing members.
std::string debutCorps(const std::string& cle, const std::string& defi, const std::string& preuve) {
  std::string out = "{\"cle\":";
  cite(out, cle);
  out += ",\"defi\":";
  cite(out, defi);
  out += ",\"preuve\":";
  cite(out, preuve);
  return out;
}

}  // namespace

std::string corpsReleve(const std::string& cle, const std::string& defi, const std::string& preuve,
                        int attenteMs) {
  std::string out = debutCorps(cle, defi, preuve);
  out += ",\"attente_ms\":";
  out += std::to_string(attenteMs);
  out.push_back('}');
  return out;
}

std::string corpsDepart(const std::string& cle, const std::string& defi, const std::string& preuve) {
  std::string out = debutCorps(cle, defi, preuve);
  out += ",\"depart\":true}";
  return out;
}

std::string corpsReponse(const std::string& payload) {
  std::string out = "{\"payload\":";
  cite(out, payload);
  out.push_back('}');
  return out;
}

bool estRefusPreuve(int status, const std::string& reponse) {
  return status == 403 && champTexte(reponse, "error") == "preuve_refusee";
}

bool apresAnnonce(EtatPreuve& etat, int status, const std::string& reponse, bool dejaRetente) {
  const bool refuse = estRefusPreuve(status, reponse);
  // Any other status leaves the stored challenge and ticket as they were and asks for no retry.
  if (status != 200 && !refuse) return false;
  std::string defi = champTexte(reponse, "defi");
  std::string cle = champTexte(reponse, "cle_defi");
  // The proof uses both values together, so half an answer must not pair a new challenge with an
  // old key.
  if (!defi.empty() && !cle.empty()) {
    etat.defi = std::move(defi);
    etat.cle_defi = std::move(cle);
  }
  // A second refusal returns false, which ends the caller's loop.
  if (refuse) return !dejaRetente;
  std::string ticket = champTexte(reponse, "ticket");
  if (!ticket.empty() && hexMinuscule(ticket)) etat.ticket = std::move(ticket);
  return false;
}

}  // namespace agent::canal

namespace agent {

std::string prouver(const Identity& identite, const canal::EtatPreuve& etat, std::string_view usage,
                    std::string_view extra) {
  // The secret is passed on as a bare pointer without its length, so its size has to be checked
  // here.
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

/*
 * Answers the local API's requests: traiter picks one function by operation name, that function
 * reads its fields from the request line through champs and returns one JSON line. The lasting
 * state sits elsewhere, in the pairing store, the agent's identity, the process-wide rendezvous
 * and the session holder passed in Contexte. The functions here that use the holder accept a null
 * one, and take its mutex before they touch the current session. Private keys are loaded for a
 * single operation and wiped once the result is computed.
 */
#include "local/operations.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "agent/dossier_donnees.h"
#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "agent/veille.h"
#include "port/json.h"
#include "local/masquage.h"
#include "local/presence.h"
#include "local/presse_papier.h"
#include "local/texte.h"
#include "local/textes.h"
#include "session/session.h"
#include "trust/cle_taches.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"
#include "trust/preuve_poste.h"
#include "port/primitives.h"
#include "trust/rendezvous.h"

namespace api_locale {

// Defined in operations_appairage.cpp.
std::string pairOuvrir(const std::string& ligne, bool nouveauCode);
std::string pairEchange(const std::string& ligne);
std::string pairAcceptation(const std::string& ligne);
std::string pairEpingler(const std::string& ligne);
std::string pairFermer();
std::string pairEtat();
std::string pairSucceder(const std::string& ligne);

namespace champs {

std::string brut(std::string_view ligne, std::string_view cle) { return json::jsonField(ligne, cle); }

// For values that may carry JSON escapes. Fields compared or parsed as plain tokens, such as
// "usage" or "fingerprint", are read with brut instead.
std::string texte(std::string_view ligne, std::string_view cle) {
  return json::jsonUnescape(json::jsonField(ligne, cle));
}

std::u16string texteUtf16(std::string_view ligne, std::string_view cle) {
  return texte::texteDuPoste(texte(ligne, cle));
}

// Callers cannot tell an absent field from a malformed one, so they test the size: cleTaches wants
// exactly 32 bytes, pairEpingler refuses an empty sid.
std::vector<std::uint8_t> hex(std::string_view ligne, std::string_view cle) {
  auto v = texte::fromHex(json::jsonField(ligne, cle));
  // Without the move, the conditional expression would copy the vector.
  return v ? std::move(*v) : std::vector<std::uint8_t>{};
}

}  // namespace champs

namespace {

// JSON needs the words; std::to_string would print a bool as 1 or 0.
const char* mot(bool b) { return b ? "true" : "false"; }

// A null holder still gives an ok reply, with both counts at 0 and no control running. The two
// counts are separate loads, not one snapshot.
std::string status(SessionHolder* d) {
  bool priseEnMain = false;
  std::uint32_t ouvertes = 0, fermees = 0;
  if (d) {
    ouvertes = static_cast<std::uint32_t>(d->ouvertes.load());
    fermees = static_cast<std::uint32_t>(d->fermees.load());
    priseEnMain = d->priseEnMainEnCours();
  }
  return std::string("{\"ok\":true,\"prise_en_main\":") + mot(priseEnMain) +
         ",\"sessions_ouvertes\":" + std::to_string(ouvertes) +
         ",\"sessions_fermees\":" + std::to_string(fermees) + ",\"natif_a_jour\":true}\n";
}

// Collects the five texts first, so that remplacer judges them as one set. The reply is ok whether
// or not it took them; only a true result makes the icon and the mask redraw.
std::string textesDuPoste(const std::string& ligne) {
  textes::Propositions p;
  p.infobulle = champs::texteUtf16(ligne, "infobulle");
  p.prise_en_main = champs::texteUtf16(ligne, "prise_en_main");
  p.ouvrir = champs::texteUtf16(ligne, "ouvrir");
  p.masque_1 = champs::texteUtf16(ligne, "masque_1");
  p.masque_2 = champs::texteUtf16(ligne, "masque_2");
  if (textes::remplacer(p)) {
    presence::textesChanges();
    masquage::redessiner();
  }
  return "{\"ok\":true}\n";
}

std::string annonceDuPoste(const std::string& ligne) {
  const std::u16string t = champs::texteUtf16(ligne, "texte");
  // presence::annoncer relies on its caller for validation, so this test has to come before it.
  if (!textes::detail::acceptable(t)) return "{\"ok\":false,\"error\":\"texte_refuse\"}\n";
  // Only hands the text over: the icon may show it later, or a newer announcement may replace it
  // first.
  presence::annoncer(t);
  return "{\"ok\":true}\n";
}

std::string veilleDuPoste(SessionHolder* d) {
  // The lambda locks the holder's mutex itself, so this function must not hold it around the call:
  // one thread cannot lock a std::mutex twice. Without a holder, the phone counts as absent.
  const bool vu = veille::demander([d] {
    if (!d) return false;
    std::lock_guard<std::mutex> l(d->mutex);
    return d->courante && d->courante->telephonePresent();
  });
  return vu ? "{\"ok\":true}\n" : "{\"ok\":false,\"error\":\"non_verrouille\"}\n";
}

// Writes the array by hand, with a comma before each entry but the first; an empty store gives
// "devices":[].
std::string pairedDevices() {
  std::string r = "{\"ok\":true,\"devices\":[";
  bool premier = true;
  for (const agent::PairedDevice& p : agent::pairingStore().devices()) {
    if (!premier) r += ',';
    premier = false;
    r += reponses_appairage::appareil(pairing::fingerprint(p.public_key),
                                      texte::toHex(p.public_key), p.label, p.paired_at);
  }
  r += "]}\n";
  return r;
}

// Changes the store first, then cuts the running session if it belongs to that phone. The cut does
// not depend on the store's answer, which only selects the reply.
std::string revokeDevice(const std::string& ligne, SessionHolder* d) {
  const std::string empreinte = champs::brut(ligne, "fingerprint");
  const auto issue = agent::pairingStore().revoquer(empreinte);
  if (d) {
    std::lock_guard<std::mutex> l(d->mutex);
    // The recorded phone fingerprint counts only if idArme names the current session. With idArme
    // 4 and a current session 5, it belongs to another session and nothing is closed. An empty
    // request field must not match an empty record.
    if (d->courante && !empreinte.empty() && d->idArme == d->courante->id &&
        d->empreinteTelephone == empreinte) {
      agentLog("session coupee : telephone retire");
      // Counted as a closed session like every other end, so "status" never
      // shows more sessions opened than closed with none running.
      d->fermerLaCourante();
    }
  }
  switch (issue) {
    case agent::PairingStore::Revocation::retire:
      agentLog("pairing: device revoked");
      return "{\"ok\":true}\n";
    case agent::PairingStore::Revocation::retireNonEnregistre:
      // Refused from now on, yet back at the next start: the owner must not
      // be told it is gone for good.
      agentLog("pairing: device revoked until the agent restarts (paired-devices.txt not saved)");
      return "{\"ok\":false,\"error\":\"non_enregistre\"}\n";
    // No phone matched: falls through to the plain failure reply, which carries no error name.
    case agent::PairingStore::Revocation::aucunTelephone:
      break;
  }
  return "{\"ok\":false}\n";
}

std::string agentIdentity() {
  // Only the public half is needed: the secret is not handed out here.
  const std::vector<std::uint8_t> cle = agent::Identity::clePublique();
  return "{\"ok\":true,\"fingerprint\":\"" + pairing::fingerprint(cle) + "\",\"public_key\":\"" +
         texte::toHex(cle) + "\"}\n";
}

// Derives the key shared with one paired phone: X25519 of this PC's secret and the phone's public
// key, then an HMAC-SHA256 derivation that also takes both public keys. The pairing test comes
// before the identity is loaded, so an unpaired key never meets the PC's secret.
std::string cleTaches(const std::string& ligne) {
  const auto app = champs::hex(ligne, "app");
  // x25519 gets a bare pointer without a length, so the size must be settled here: 32 bytes, or 64
  // hex digits in the request.
  if (app.size() != 32) return "{\"ok\":false}\n";
  bool apparie = false;
  for (const agent::PairedDevice& p : agent::pairingStore().devices())
    if (p.public_key == app) apparie = true;
  if (!apparie) return "{\"ok\":false}\n";
  // Declared outside the try so that the catch block can wipe it too.
  std::uint8_t partage[32] = {};
  try {
    agent::Identity id = agent::Identity::load_or_create();
    // Both vectors are passed on as bare pointers; a wrong size joins the common failure path
    // through the catch.
    if (id.secret.size() != 32 || id.public_key.size() != 32) throw std::runtime_error("identite");
    crypto::x25519(partage, id.secret.data(), app.data());
    auto cle = crypto::deriver_cle_taches(crypto::hmac_sha256, partage, app.data(),
                                          id.public_key.data());
    crypto::wipe(partage, sizeof partage);
    crypto::wipe(id.secret.data(), id.secret.size());
    // The reply needs the key in hex, so it is built before the key is wiped.
    const std::string r = "{\"ok\":true,\"cle\":\"" + texte::toHex(cle) + "\"}\n";
    crypto::wipe(cle.data(), cle.size());
    return r;
  } catch (const std::exception&) {
    crypto::wipe(partage, sizeof partage);
    agentLog("cle_taches: derivation impossible");
    return "{\"ok\":false}\n";
  }
}

// Several things can be wrong at once, and the order of the tests decides which motif is told: an
// unknown usage with no services gives "usage", not "erreur".
std::string preuveDuPoste(const std::string& ligne, const Services* services) {
  const std::string usage = champs::brut(ligne, "usage");
  // Both the pointer and the std::function inside it may be unset; calling an empty std::function
  // would throw.
  const bool branche = services && services->empreinteDuFichier;
  const std::string cleRelais = branche ? services->empreinteDuFichier(lireFichierEmpreinte()) : "";
  // The usage becomes part of the proof's input, so only these three values get as far as the key.
  if (usage != crypto::preuve_poste::kUsageAnnonce &&
      usage != crypto::preuve_poste::kUsageDeclaration &&
      usage != crypto::preuve_poste::kUsageSuccession)
    return "{\"ok\":false,\"motif\":\"usage\"}\n";
  if (!branche) return "{\"ok\":false,\"motif\":\"erreur\"}\n";
  if (cleRelais.empty()) return "{\"ok\":false,\"motif\":\"sans_cle\"}\n";
  try {
    agent::Identity id = agent::Identity::load_or_create();
    if (id.secret.size() != 32) throw std::runtime_error("identite");
    // "defi" and "corps" go in unescaped, so the proof covers the text itself and not its JSON
    // spelling: a body sent as a\"b counts as a"b.
    const std::string preuve = crypto::preuve_poste::preuvePosteHex(
        id.secret.data(), champs::brut(ligne, "cle_defi"), usage, champs::texte(ligne, "defi"),
        cleRelais, id.fingerprint(), champs::texte(ligne, "corps"));
    // Wiped before the result is looked at, so both replies below leave no secret in id.
    crypto::wipe(id.secret.data(), id.secret.size());
    if (preuve.empty()) return "{\"ok\":false,\"motif\":\"illisible\"}\n";
    return "{\"ok\":true,\"preuve\":\"" + preuve + "\"}\n";
  } catch (const std::exception&) {
    return "{\"ok\":false,\"motif\":\"erreur\"}\n";
  }
}

}  // namespace

std::string lireFichierEmpreinte() {
  // As for relay.conf: a LocalSystem agent does not let whoever made the data
  // folder choose the relay key that its proofs bind.
  if (!agent::dossierDonneesDeConfiance()) return {};
  return agent::detail::lireFichierConfig(agent::detail::cheminVoisin("relay-empreinte.conf"));
}

// This list and the chain in traiter are kept by hand: a name added only here would still be
// answered with unknown_op. The views point at string literals, which live as long as the process.
const std::vector<std::string_view>& catalogue() {
  static const std::vector<std::string_view> c = {
      "status",          "textes_du_poste",   "annonce_du_poste", "veille_du_poste",
      "paired_devices",  "revoke_device",     "agent_identity",   "cle_taches",
      "preuve_du_poste", "pair_ouvrir",       "pair_nouveau_code", "pair_echange",
      "pair_acceptation", "pair_epingler",    "pair_fermer",      "pair_etat",
      "pair_succeder",   "presse_papier_session"};
  return c;
}

std::string traiter(std::string_view op, const std::string& ligne, const Contexte& c) {
  try {
    if (op == "status") return status(c.detenteur);
    if (op == "textes_du_poste") return textesDuPoste(ligne);
    if (op == "annonce_du_poste") return annonceDuPoste(ligne);
    if (op == "veille_du_poste") return veilleDuPoste(c.detenteur);
    if (op == "paired_devices") return pairedDevices();
    if (op == "revoke_device") return revokeDevice(ligne, c.detenteur);
    if (op == "agent_identity") return agentIdentity();
    if (op == "cle_taches") return cleTaches(ligne);
    if (op == "preuve_du_poste") return preuveDuPoste(ligne, c.services);
    // One function serves both names; the flag makes it close the present rendezvous before
    // opening.
    if (op == "pair_ouvrir") return pairOuvrir(ligne, false);
    if (op == "pair_nouveau_code") return pairOuvrir(ligne, true);
    if (op == "pair_echange") return pairEchange(ligne);
    if (op == "pair_acceptation") return pairAcceptation(ligne);
    if (op == "pair_epingler") return pairEpingler(ligne);
    if (op == "pair_fermer") return pairFermer();
    if (op == "pair_etat") return pairEtat();
    if (op == "pair_succeder") return pairSucceder(ligne);
    if (op == "presse_papier_session") return presse_papier::operation(c.detenteur);
  } catch (const std::exception& e) {
    // A string_view need not end with a null byte, which %s requires, hence the temporary string.
    agentLog("local API: %s interrompue (%s)", std::string(op).c_str(), e.what());
    return std::string(kReponseInterne);
  } catch (...) {
    // What lands here does not derive from std::exception, so there is no what() to log.
    agentLog("local API: %s interrompue", std::string(op).c_str());
    return std::string(kReponseInterne);
  }
  // Each branch above returns, so this is reached only when no name matched.
  return std::string(kReponseParDefaut);
}

}  // namespace api_locale

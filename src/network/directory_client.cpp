/*
 * Announces the PC to the relay in a loop and answers the request, if one came, carried by each
 * reply. run() obtains the identity, then hands annuaire::tourner the configuration, the sleep and
 * the cycle as callbacks. A cycle is releverUneFois: it posts the announcement, picks a handler
 * from the request's kind and posts a non-empty answer before the next announcement goes out. The
 * challenge and ticket in proofState carry over between exchanges, so cycles must not overlap.
 * Clearing `running` ends the loops at their next check; a post already under way finishes first.
 */
#include "network/directory_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "agent/journal_agent.h"
#include "network/codecs.h"
#include "port/tcp.h"
#include "trust/identity.h"
#include "trust/preuve_poste.h"

namespace agent {
namespace annuaire {
namespace {

// Meant for a configuration that utilisable() has refused. The first test that holds gives the
// reason, so with no host and port 0 only the host is named. The last line is what remains once
// the others are ruled out.
std::string raisonInutilisable(const RelayConfig& c) {
  if (c.host.empty()) return "relay.conf absent ou sans adresse du relai";
  if (c.port == 0) return "port du relai invalide dans relay.conf";
  if (!c.token_protege.empty()) return "jeton protege illisible sur ce poste";
  return "pas encore de jeton : le poste ne s'est pas presente au relai";
}

}  // namespace

// Compares this turn with the last one kept in `s`, so a steady state gives a line once. Relay
// a:443 followed by b:443 gives a line naming both; a further turn on b:443 gives "".
std::string noterTour(Suivi& s, const RelayConfig& c) {
  std::string ligne;
  if (c.utilisable()) {
    if (s.logged && s.lastUsable) {
      if (c.host != s.host || c.port != s.port)
        ligne = "directory: relai " + c.host + ":" + std::to_string(c.port) + " (au lieu de " +
                s.host + ":" + std::to_string(s.port) + ")";
    } else {
      ligne = "directory: relai " + c.host + ":" + std::to_string(c.port);
    }
    s.logged = true;
    s.lastUsable = true;
    s.host = c.host;
    s.port = c.port;
    return ligne;
  }
  // Said on the first turn or when a usable configuration is lost. A change of reason while it
  // stays unusable gives no new line.
  if (!s.logged || s.lastUsable) {
    ligne = "directory: aucun relai utilisable (" + raisonInutilisable(c) + ") - relay.conf surveille";
    s.logged = true;
    s.lastUsable = false;
  }
  // The old address is dropped, and as lastUsable is false the next usable turn announces its
  // relay without naming a previous one.
  s.host.clear();
  s.port = 0;
  return ligne;
}

void tourner(const std::atomic<bool>& running, const std::function<RelayConfig()>& config,
             const std::function<std::string()>& stamp,
             const std::function<bool(const RelayConfig&)>& cycle,
             const std::function<void(std::uint32_t)>& sleep,
             const std::function<void(const std::string&)>& log, std::int32_t retryWaitMs) {
  Suivi suivi;
  while (running.load()) {
    // The stamp is taken before the configuration is read. A file changed between the two then
    // differs from `depart` and cuts the wait short; read in the other order, the change would go
    // unnoticed for the whole wait.
    const std::string depart = stamp();
    const RelayConfig c = config();
    const std::string ligne = noterTour(suivi, c);
    if (!ligne.empty()) log(ligne);
    std::int64_t attente = 0;
    if (c.utilisable()) {
      // A successful cycle leaves the wait at 0, so the next announcement goes out at once and the
      // pace is set by how long the relay holds the poll.
      if (!cycle(c) && retryWaitMs > 0) attente = retryWaitMs;
    } else {
      attente = 2000;
    }
    std::int64_t attendu = 0;
    while (attente > 0 && running.load()) {
      // Tested before each slice, the first included, so a change made during the cycle itself
      // cancels the wait.
      if (stamp() != depart || attendu >= attente) break;
      // The wait adds up the slices asked for and reads no clock: 20000 ms makes 40 slices of 500,
      // and 2000 ms makes 4. The minimum keeps the last slice from overshooting.
      const std::int64_t tranche = std::min<std::int64_t>(500, attente - attendu);
      sleep(static_cast<std::uint32_t>(tranche));
      attendu += tranche;
    }
  }
}

}  // namespace annuaire

std::string DirectoryClient::poster(const RelayConfig& c, const std::string& chemin,
                                    const std::string& corps, bool& ok, std::uint32_t delaiMs,
                                    std::uint32_t echangeMs, int* status, const std::string& ticket) {
  // Both routes take the per-step time-out before the status and the whole-exchange limit last.
  // The two are plain integers of one type, so swapping them would still compile.
  if (poste)
    return poste(c.host, c.port, chemin, c.token, corps, ok, delaiMs, status, ticket, echangeMs);
  return httpPostJson(c.host, c.port, chemin, c.token, corps, ok, delaiMs, status, ticket,
                      echangeMs);
}

Identity DirectoryClient::identite() {
  return chargerIdentite ? chargerIdentite() : Identity::load_or_create();
}

void DirectoryClient::dormirParTranches(std::uint32_t ms) {
  while (ms > 0 && running.load()) {
    // A 500-ms slice from the pacing loop becomes two of 250, with `running` read before each. The
    // minimum also keeps the unsigned subtraction below from wrapping.
    const std::uint32_t tranche = std::min<std::uint32_t>(ms, 250);
    if (dormir) dormir(tranche);
    else std::this_thread::sleep_for(std::chrono::milliseconds(tranche));
    ms -= tranche;
  }
}

bool DirectoryClient::releverUneFois(const RelayConfig& config, const Identity& id) {
  const std::string cle = enHex(id.public_key);
  bool retente = false;
  bool ok = false;
  int status = 0;
  std::string reponse;
  for (;;) {
    // Rebuilt on each pass from the challenge proofState holds at that moment, since a proof made
    // for an earlier challenge would not match a new one.
    const std::string preuve = prouver(id, proofState, crypto::preuve_poste::kUsageAnnonce, "");
    reponse = poster(config, "/directory/agent",
                     canal::corpsReleve(cle, proofState.defi, preuve, canal::kAttenteReleveMs), ok,
                     kDelaiReleveMs, kEchangeReleveMs, &status, "");
    // `retente` tells apresAnnonce that a second try has already been made. Leaving the loop keeps
    // the last reply, `ok` and status for everything below.
    if (!canal::apresAnnonce(proofState, status, reponse, retente)) break;
    retente = true;
  }

  static InstantLimiteur refusPreuveDit;
  if (canal::estRefusPreuve(status, reponse) && aDireMaintenant(refusPreuveDit))
    agentLog("%s", "directory: annonce refusee par le relai (preuve_refusee) — nouvel essai au "
                   "rythme ordinaire");
  // Logged on the passage to proven only, not on each accepted poll. It also rearms the
  // token-refusal line, so a later refusal is logged again.
  if (status == 200 && !proven) {
    proven = true;
    tokenRefusalLogged = false;
    agentLog("%s", retente ? "directory: annonce prouvee (premier contact, defi remis)"
                           : "directory: annonce prouvee");
  }
  // Any 403 withdraws the proven state, so the next 200 is logged as a fresh proof. The token line
  // is written once per run of refusals, however many cycles repeat it.
  if (status == 403) {
    proven = false;
    if (canal::champTexte(reponse, "error") == "jeton_refuse" && !tokenRefusalLogged) {
      tokenRefusalLogged = true;
      agentLog("directory: jeton refuse par le relai (jeton_refuse) - nouvel essai toutes les %s s, "
               "relay.conf surveille",
               "20");
    }
  }

  const std::string requete = canal::champTexte(reponse, "request");
  const std::size_t k = canal::debutValeur(reponse, "kind");
  // A missing kind gives 0, which falls through to the unknown branch below. atoi stops at the
  // first character that is not a digit, so the rest of the JSON after the number does no harm.
  const int nature = k == std::string::npos ? 0 : std::atoi(reponse.c_str() + k);
  // No request in a good reply is the ordinary end of a quiet poll: true is returned and the next
  // poll starts at once.
  if (!ok || requete.empty()) return ok;

  const std::vector<std::uint8_t> octets = base64Decode(requete);
  if (nature == 4) {
    const std::string texte(octets.begin(), octets.end());
    // With no handler wired, the relay still gets a well-formed refusal instead of waiting for an
    // answer.
    const std::string rep = onRelayCommand ? onRelayCommand(texte) : std::string("{\"ok\":false}\n");
    bool remis = false;
    poster(config, "/directory/commande/reponse",
           canal::corpsReponse(base64Encode(reinterpret_cast<const std::uint8_t*>(rep.data()), rep.size())),
           remis, kDelaiReponseMs, kEchangeReponseMs, nullptr, proofState.ticket);
    if (!remis) agentLog("directory: reponse a une commande du relai non remise");
    // The result speaks for the announcement alone. An undelivered answer is logged but does not
    // bring on the 20-s wait.
    return ok;
  }
  std::vector<std::uint8_t> reponseDemande;
  const char* nom = nullptr;
  if (nature == 2) {
    reponseDemande = handleSessionRequest(octets);
    nom = "session";
  } else if (nature == 3) {
    reponseDemande = handleCandidateRequest(octets);
    nom = "candidates";
  } else {
    agentLog("directory: demande de nature %d inconnue, ecartee sans reponse", nature);
    return ok;
  }
  // An empty vector means nothing is posted, whichever handler returned it.
  if (reponseDemande.empty()) {
    agentLog("directory: %s request refused", nom);
    return ok;
  }
  bool remis = false;
  poster(config, "/directory/pair/reply",
         canal::corpsReponse(base64Encode(reponseDemande.data(), reponseDemande.size())), remis,
         kDelaiReponseMs, kEchangeReponseMs, nullptr, proofState.ticket);
  agentLog("directory: %s reply %s", nom, remis ? "delivered" : "not delivered");
  return ok;
}

std::vector<std::uint8_t> DirectoryClient::handleCandidateRequest(const std::vector<std::uint8_t>& req) {
  // A view on the request's own bytes, with no copy; `req` must stay unchanged while it is read.
  const std::string_view texte(reinterpret_cast<const char*>(req.data()), req.size());
  // Sorted while reading: a reply of the relay may carry tens of thousands
  // of lines, and only the few kept ones are held.
  ice::TriCandidats tri;
  std::size_t debut = 0;
  for (;;) {
    // The last piece needs no line end. A text ending in "\n" yields one more, empty piece, which
    // parse_candidate rejects like any other malformed line, without stopping the rest.
    const std::size_t fin = texte.find('\n', debut);
    if (auto c = ice::parse_candidate(texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut)))
      tri.ajouter(std::move(*c));
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  const std::vector<ice::Candidate> distants = tri.prendre();
  agentLog("ice: %zu remote candidate(s) received", distants.size());
  if (const std::string bilan = tri.bilan(); !bilan.empty()) agentLog("%s", bilan.c_str());
  // The phone's candidates are handed over before the PC's own are asked for. Either callback may
  // be unset; without localCandidates the reply is empty.
  if (onRemoteCandidates) onRemoteCandidates(distants);
  const std::vector<ice::Candidate> locaux = localCandidates ? localCandidates() : std::vector<ice::Candidate>{};
  agentLog("ice: %zu candidat(s) local(aux) publie(s)", locaux.size());
  std::string rep;
  for (std::size_t i = 0; i < locaux.size(); ++i) {
    if (i) rep += '\n';
    rep += locaux[i].to_string();
  }
  return std::vector<std::uint8_t>(rep.begin(), rep.end());
}

void DirectoryClient::run() {
  // The process's start-up normally holds Winsock already; this hold keeps
  // the loop safe from the order in which others release theirs.
  port::DemarrageReseau reseau;
  // Stays empty until a load succeeds, so after the loop an empty value means `running` was
  // cleared first.
  std::optional<Identity> id;
  // Without an identity there is nothing to announce; a file that is merely
  // locked or an unreadable folder may come right, so keep trying.
  while (running.load() && !id) {
    try {
      id = identite();
    } catch (const std::exception& e) {
      static InstantLimiteur dit;
      if (aDireMaintenant(dit))
        agentLog("directory: identite du poste indisponible (%s) — nouvel essai dans 20 s", e.what());
      dormirParTranches(static_cast<std::uint32_t>(kAttenteEchecMs));
    }
  }
  if (id) {
    std::string empreinte;
    // The fingerprint serves the log line only, so a failure leaves it blank and the announcements
    // go ahead.
    try {
      empreinte = id->fingerprint();
    } catch (const std::exception&) {
    }
    agentLog("directory: annonce sous %s", empreinte.c_str());
    // The callbacks borrow `this` and `id`, which is sound because tourner returns before either
    // leaves scope. The configuration is fetched again on each turn, so a new relay or token takes
    // effect without a restart.
    annuaire::tourner(
        running, [this] { return relayConfig ? relayConfig() : loadRelayConfig(); },
        [this] { return relayConfigStamp ? relayConfigStamp() : temoinRelayConfig(); },
        [this, &id](const RelayConfig& c) { return releverUneFois(c, *id); },
        [this](std::uint32_t ms) { dormirParTranches(ms); },
        [](const std::string& ligne) { agentLog("%s", ligne.c_str()); }, kAttenteEchecMs);
  }
  agentLog("directory: announcement loop stopped");
}

}  // namespace agent

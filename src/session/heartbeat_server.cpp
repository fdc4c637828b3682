/*
 * Answers the relay's commands: traiter reads the "op" field and hands the text to finSession or
 * ouvrirSession, or replies at once to a probe. Opening a session checks the announcement and the
 * required services first, then builds the session, gives it to the holder and prepares the reply.
 * Up to the handover a refusal leaves the holder's current session alone; after it, a failure must
 * also close the new session. The holder pointer may be null, and both session commands check for
 * that.
 */
#include "session/heartbeat_server.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "agent/journal_agent.h"
#include "port/json.h"
#include "session/canal.h"

namespace {

// The line feed is part of the reply and closes it, as in the successful ones.
const char kEchec[] = "{\"ok\":false}\n";

}  // namespace

std::string displaysJson(const std::vector<DisplayInfo>& affichages) {
  std::string r = "[";
  for (std::size_t i = 0; i < affichages.size(); ++i) {
    const DisplayInfo& d = affichages[i];
    if (i) r += ",";
    r += "{\"id\":" + std::to_string(d.id) + ",\"width\":" + std::to_string(d.width) +
         ",\"height\":" + std::to_string(d.height) +
         ",\"primary\":" + (d.primary ? "true" : "false") + "}";
  }
  r += "]";
  return r;
}

// Written out rather than left to strtoull, whose C libraries disagree on
// corner cases such as a bare "0x".
bool lireIdSession(const std::string& texte, std::uint64_t& id) {
  // Gives the digit's value, or -1 for a character that ends the number.
  auto chiffre = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  const std::size_t n = texte.size();
  while (i < n && (texte[i] == ' ' || (texte[i] >= '\t' && texte[i] <= '\r'))) ++i;
  bool negatif = false;
  if (i < n && (texte[i] == '+' || texte[i] == '-')) negatif = texte[i++] == '-';
  // The prefix is skipped only when a hexadecimal digit follows. A bare "0x" therefore reads as
  // the digit 0 and stops at the x, giving id 0 and true.
  if (i + 2 < n && texte[i] == '0' && (texte[i + 1] == 'x' || texte[i + 1] == 'X') &&
      chiffre(texte[i + 2]) >= 0)
    i += 2;
  std::uint64_t v = 0;
  std::size_t lus = 0;
  for (; i < n && chiffre(texte[i]) >= 0; ++i, ++lus) {
    // A value above UINT64_MAX >> 4 already uses its top four bits, and another shift would lose
    // them. Sixteen significant digits fit, a seventeenth is refused, and leading zeros cost
    // nothing.
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<std::uint64_t>(chiffre(texte[i]));
  }
  if (lus == 0) return false;
  // The caller's id is written on success alone. "-1" gives 0xFFFFFFFFFFFFFFFF.
  id = negatif ? (~v + 1) : v;
  return true;
}

HeartbeatServer::HeartbeatServer(SessionHolder* detenteur_,
                                 const session::EtatAlimentation* alimentation_, Services services)
    : detenteur(detenteur_), alimentation(alimentation_), services_(std::move(services)) {}

std::string HeartbeatServer::traiter(const std::string& commande) {
  try {
    // An exception thrown while reading fields or running a command ends in the handler below as a
    // failure reply.
    const std::string op = agent::canal::champRelai(commande, "op");
    if (op == "probe") return "{\"ok\":true}\n";
    if (op == "fin_session") return finSession(commande);
    if (op == "session") return ouvrirSession(commande);
    return kEchec;
  } catch (const std::exception&) {
    agentLog("commande du relai illisible — ignoree");
    return kEchec;
  }
}

// A missing id is a failure, but an id that is unreadable, zero or not ended by the holder still
// gets "ok":true with "terminee":false. The relay can thus tell a malformed command from a session
// that was not there to end.
std::string HeartbeatServer::finSession(const std::string& commande) {
  const std::string texteId = agent::canal::champRelai(commande, "session_id");
  if (texteId.empty()) return kEchec;
  const std::string motif = agent::canal::champRelai(commande, "motif");
  std::uint64_t id = 0;
  bool terminee = false;
  // The reason comes from the relay, so it is escaped before it goes on.
  if (lireIdSession(texteId, id) && id != 0 && detenteur)
    terminee = detenteur->terminer(id, journal_agent::echapperPourJournal(motif).c_str());
  return terminee ? "{\"ok\":true,\"terminee\":true}\n" : "{\"ok\":true,\"terminee\":false}\n";
}

std::string HeartbeatServer::ouvrirSession(const std::string& commande) {
  const agent::canal::AnnonceSession annonce = agent::canal::lireAnnonceSession(commande);
  if (annonce.session_id.empty() || annonce.relay_ip.empty() || annonce.video_port == 0 ||
      annonce.cmd_port == 0) {
    agentLog("annonce de session incomplete (session, adresse ou ports du relai) — refusee");
    return kEchec;
  }
  // Every datagram of the session goes to this address; a session that
  // could not read it would run without ever reaching the phone.
  if (!session::lireIpv4(annonce.relay_ip)) {
    agentLog("annonce de session refusee : adresse du relai illisible (%s)",
             journal_agent::echapperPourJournal(annonce.relay_ip).c_str());
    return kEchec;
  }
  std::uint64_t id = 0;
  if (!lireIdSession(annonce.session_id, id)) {
    agentLog("commande du relai illisible — ignoree");
    return kEchec;
  }
  // Checked before the services are called, because calling an empty std::function throws.
  if (!detenteur || !services_.listerAffichages || !services_.codeMeilleureChaine ||
      !services_.empreinteIdentite) {
    agentLog("annonce de session refusee : le gestionnaire des commandes n'est pas branche");
    return kEchec;
  }

  const std::vector<DisplayInfo> affichages = services_.listerAffichages();
  // With no display marked primary, id 0 is assumed; if several are marked, the last one wins.
  std::int32_t principal = 0;
  for (const DisplayInfo& d : affichages)
    if (d.primary) principal = d.id;
  // Stays 0 when no display has the chosen id, and that 0 is then passed to codeMeilleureChaine.
  std::uint64_t luid = 0;
  for (const DisplayInfo& d : affichages)
    if (d.id == principal) luid = d.adapterLuid;

  auto nouvelle = std::make_unique<StreamSession>(
      id, annonce.relay_ip, static_cast<std::uint16_t>(annonce.video_port),
      static_cast<std::uint16_t>(annonce.cmd_port), affichages, alimentation,
      services_.entourage);
  // The move below empties the unique_ptr, so the address is kept to name this session if the
  // reply fails.
  const StreamSession* lancee = nouvelle.get();
  agentLog("session %s requested by relay %s (video=%u cmd=%u)",
           journal_agent::echapperPourJournal(annonce.session_id).c_str(),
           journal_agent::echapperPourJournal(annonce.relay_ip).c_str(), static_cast<unsigned>(annonce.video_port),
           static_cast<unsigned>(annonce.cmd_port));
  detenteur->replace(std::move(nouvelle));

  // From here the session runs: the relay must not hear of a failure while
  // it does, so a failure stops it before the negative reply.
  try {
    // This service is optional, unlike the three tested above.
    if (services_.noterOuverture)
      services_.noterOuverture(static_cast<std::uint32_t>(detenteur->ouvertes.load()));
    const std::string ecrans = displaysJson(affichages);
    // This call may throw; the handler below then closes the session just started.
    const std::string empreinte = services_.empreinteIdentite();
    const std::string chaine = services_.codeMeilleureChaine(luid);
    std::string r = "{\"ok\":true,\"version\":\"";
    r += kVersionAgent;
    // Both strings come from services and are escaped so that a quote in them cannot break the
    // JSON.
    r += "\",\"encodage\":\"" + json::echapper(chaine) + "\",\"protocole\":" +
         std::to_string(kProtocole) + ",\"protocole_min\":" + std::to_string(kProtocoleMin) +
         ",\"fingerprint\":\"" + json::echapper(empreinte) + "\",\"displays\":" + ecrans + "}\n";
    return r;
  } catch (const std::exception& e) {
    agentLog("commande du relai : reponse impossible (%s)", e.what());
    detenteur->fermerSiCourante(lancee, "la reponse au relai n'a pas pu etre preparee");
    return kEchec;
  }
}

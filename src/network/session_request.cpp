/*
 * Answers a phone's session request with Noise message 2 or a short refusal. handleSessionRequest
 * checks size, local keys, message 1, pairing, replay and message 2 in that order; the first
 * failure returns its refusal, and onSessionArmed runs only after all have passed.
 * MemoireEphemeres keeps the accepted key pairs in a set for lookup and a deque for age, and the
 * two must change together.
 */
#include "network/session_request.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "agent/journal_agent.h"
#include "network/directory_client.h"
#include "port/octets_le.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "trust/noise.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"

namespace garde {

std::vector<std::uint8_t> refusPoigneeDeMain(MotifRefus motif) {
  // The reason byte is the enum value, so inconnu gives "REFUS" followed by 3.
  return {'R', 'E', 'F', 'U', 'S', static_cast<std::uint8_t>(motif)};
}

bool MemoireEphemeres::nouvelle(const std::uint8_t* clePhone, const std::uint8_t* ephemere) {
  Paire p;
  std::copy(clePhone, clePhone + 32, p.begin());
  std::copy(ephemere, ephemere + 32, p.begin() + 32);
  // One insert both looks up and adds. A repeat changes neither container, so it does not make the
  // pair younger.
  if (!vues_.insert(p).second) return false;
  ordre_.push_back(p);
  // At capacity 1024, the 1025th pair drops the first. The set entry goes before pop_front, which
  // destroys the key used to find it.
  while (ordre_.size() > capacite_) {
    vues_.erase(ordre_.front());
    ordre_.pop_front();
  }
  return true;
}

}  // namespace garde

namespace agent {

std::vector<std::uint8_t> DirectoryClient::handleSessionRequest(const std::vector<std::uint8_t>& req) {
  using garde::MotifRefus;
  // The fixed offsets read below, up to byte 143, depend on this exact size.
  if (req.size() != garde::kTailleDemande) {
    agentLog("poignee de main: demande de %zu octets, %zu attendus — versions incompatibles, refus "
             "envoye",
             req.size(), garde::kTailleDemande);
    return garde::refusPoigneeDeMain(MotifRefus::taille);
  }
  const std::uint64_t idTelephone = port::lit64le(req.data() + 96);
  const std::uint64_t idPoste = port::lit64le(req.data() + 104);
  const std::span<const std::uint8_t> message1(req.data(), noise::kMessage1Len);

  std::optional<Identity> id;
  noise::Octets ephemere;
  try {
    ephemere.resize(32);
    crypto::x25519_generate_secret(ephemere.data());
    // Read for every request, so a replaced identity is seen at once.
    id = identite();
  } catch (const std::exception&) {
    // A throw from key generation or identite() becomes an empty id, so one test below covers
    // both.
    id.reset();
  }
  if (!id || ephemere.size() != 32) {
    agentLog("poignee de main: alea ou identite du poste indisponible — refus envoye");
    return garde::refusPoigneeDeMain(MotifRefus::interne);
  }

  std::optional<noise::Handshake> hs;
  try {
    hs.emplace(noise::Handshake::responder(id->paireStatique(), std::move(ephemere)));
    // Fills hs->rs with the phone's static key, which the pairing, replay and fingerprint steps
    // use.
    hs->read_message1(message1);
  } catch (const std::exception&) {
    agentLog("poignee de main: message initial illisible — le plus souvent, la cle epinglee par le "
             "telephone n'est plus celle de ce poste ; refus envoye");
    return garde::refusPoigneeDeMain(MotifRefus::illisible);
  }
  // The member hides the function of the same name, hence the agent:: qualifier.
  const PairingStore& store = pairingStore ? *pairingStore : agent::pairingStore();
  if (!store.is_paired(hs->rs)) {
    agentLog("poignee de main: cle de l'app INCONNUE du registre d'appairage — refus envoye, la "
             "session ne s'ouvrira pas");
    return garde::refusPoigneeDeMain(MotifRefus::inconnu);
  }
  // The phone's static key is checked first: only an authentic message 1
  // of a paired phone is remembered, so a stranger cannot fill the memory.
  if (hs->rs.size() != 32 || !ephemeres.nouvelle(hs->rs.data(), message1.data())) {
    agentLog("poignee de main: message initial deja recu de ce telephone (rejeu) — refus envoye, "
             "la session en cours n'est pas touchee");
    // Same reason byte as an unreadable message: only the log tells a replay apart.
    return garde::refusPoigneeDeMain(MotifRefus::illisible);
  }
  noise::Octets message2;
  std::optional<noise::TransportKeys> cles;
  try {
    message2 = hs->write_message2({});
    // In Noise the transport keys come after the last handshake message, so split() follows
    // write_message2.
    cles.emplace(hs->split());
  } catch (const std::exception&) {
    message2.clear();
  }
  if (message2.size() != noise::kMessage2Len || !cles) {
    agentLog("poignee de main: reponse impossible — refus envoye");
    return garde::refusPoigneeDeMain(MotifRefus::interne);
  }
  if (onSessionArmed) {
    std::string empreinte;
    // A failed fingerprint only leaves the text empty; the session is still armed.
    try {
      empreinte = pairing::fingerprint(hs->rs);
    } catch (const std::exception&) {
    }
    // split() already gives the responder's own directions. The keys
    // travel in the session's own holder, which wipes them when it goes.
    StreamSession::Cles remises;
    std::copy(cles->send_key.begin(), cles->send_key.end(), remises.envoi.begin());
    std::copy(cles->recv_key.begin(), cles->recv_key.end(), remises.reception.begin());
    remises.idLocal = idPoste;
    remises.idPair = idTelephone;
    std::copy(req.begin() + 112, req.begin() + 144, remises.cleAcheminement.begin());
    // Called before message 2 is returned, so the keys are handed over before the phone can have
    // its answer.
    onSessionArmed(remises, empreinte);
    agentLog("poignee de main: session chiffree etablie — image, son et commandes peuvent passer");
  }
  return message2;
}

}  // namespace agent

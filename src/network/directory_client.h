// Keeps the PC reachable: for the life of the process one thread announces
// the PC to the relay's directory as a long poll and answers the requests
// that come back in the replies (a phone's session request, its ICE
// candidates, a relay command), one at a time, on that thread.
//
// The start-up builds one instance, wires the callbacks, sets `running` and
// runs `run()` on a detached thread. Only that thread touches the proof
// state, the two flags and what the loop logged; the callbacks take the
// session holder's lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/relay_config.h"
#include "network/canal_annuaire.h"
#include "network/http_relai.h"
#include "network/ice_candidates.h"
#include "network/session_request.h"
#include "session/session.h"

namespace agent {

class Identity;
class PairingStore;

class DirectoryClient {
 public:
  // After a session handshake with a paired phone: the send and receive
  // keys, the PC's and the phone's channel identifiers and the routing key
  // (in the session's wiping holder, valid for the call only; copy it into
  // another Cles, never into plain bytes) and the phone's fingerprint.
  std::function<void(const StreamSession::Cles& cles, const std::string& empreinteTelephone)>
      onSessionArmed;
  std::function<void(const std::vector<ice::Candidate>&)> onRemoteCandidates;
  std::function<std::vector<ice::Candidate>()> localCandidates;
  // A relay command's text in, its JSON reply out.
  std::function<std::string(const std::string&)> onRelayCommand;
  std::function<RelayConfig()> relayConfig;
  std::function<std::string()> relayConfigStamp;
  canal::EtatPreuve proofState;
  bool proven = false;
  bool tokenRefusalLogged = false;
  PairingStore* pairingStore = nullptr;
  std::atomic<bool> running{false};

  // What the client reaches the outside through; empty means the real
  // thing (httpPostJson, Identity::load_or_create, sleeping the thread).
  PosteHttp poste;
  std::function<Identity()> chargerIdentite;
  std::function<void(std::uint32_t ms)> dormir;
  // The session requests already accepted (directory thread only).
  garde::MemoireEphemeres ephemeres;

  static constexpr std::int32_t kAttenteEchecMs = 20000;
  // Per receive, and for a whole exchange: the announcement's covers the
  // relay's 25-s hold, one full receive time-out and the TLS set-up.
  static constexpr std::uint32_t kDelaiReleveMs = 40000;
  static constexpr std::uint32_t kEchangeReleveMs = 70000;
  static constexpr std::uint32_t kDelaiReponseMs = 15000;
  static constexpr std::uint32_t kEchangeReponseMs = 30000;

  // The thread body; returns only once `running` is false.
  void run();
  // One announcement cycle: whether the last announcement got a 2xx reply.
  bool releverUneFois(const RelayConfig& config, const Identity& identite);
  // A phone's 144-byte session request in, message 2 or a refusal out.
  std::vector<std::uint8_t> handleSessionRequest(const std::vector<std::uint8_t>& requete);
  // The phone's candidate lines in, the PC's lines out (possibly empty).
  std::vector<std::uint8_t> handleCandidateRequest(const std::vector<std::uint8_t>& requete);

 private:
  std::string poster(const RelayConfig& c, const std::string& chemin, const std::string& corps,
                     bool& ok, std::uint32_t delaiMs, std::uint32_t echangeMs, int* status,
                     const std::string& ticket);
  Identity identite();
  // Slices of at most 250 ms, stopping once `running` is false.
  void dormirParTranches(std::uint32_t ms);
};

namespace annuaire {

// What the loop last logged about the relay configuration.
struct Suivi {
  bool logged = false;
  bool lastUsable = false;
  std::string host;
  std::uint16_t port = 0;
};

// The configuration line to log this turn, or "".
std::string noterTour(Suivi& suivi, const RelayConfig& config);

// The pacing loop, reaching everything through what it is given: a usable
// configuration runs `cycle` (true: next turn at once; false: wait
// `retryWaitMs`); an unusable one waits 2000 ms. Waits are cut short when
// `stamp` changes (checked every 500 ms at most) or `running` clears.
void tourner(const std::atomic<bool>& running, const std::function<RelayConfig()>& config,
             const std::function<std::string()>& stamp,
             const std::function<bool(const RelayConfig&)>& cycle,
             const std::function<void(std::uint32_t)>& sleep,
             const std::function<void(const std::string&)>& log, std::int32_t retryWaitMs);

}  // namespace annuaire
}  // namespace agent

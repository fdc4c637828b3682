// The loopback API that agent-tasks uses: one JSON line in, one JSON line
// out per connection, on 127.0.0.1:48105. Only a caller of the registered
// account, from a process that is neither sandboxed nor below Medium
// integrity, gets in (checked from the system's TCP table before a byte is
// read), and only from the agent's Windows session may it run an operation
// other than "agent_identity". The operations are operations.h.
//
// Threads: one accepts; a few places serve connections side by side, so a
// client that trickles its line, never reads its reply or keeps sending
// after it holds only its own place, each with its own deadlines. When every
// place is taken, the oldest connection that is not running its operation is
// dropped for the newcomer. The operations themselves still run one at a
// time, under one lock, as they always did.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/appelant_local.h"
#include "local/appelant_verdict.h"
#include "local/ligne_requete.h"
#include "local/operations.h"
#include "port/horloge.h"
#include "port/tcp_serveur.h"

class SessionHolder;

class LocalApiServer {
 public:
  // One operation: the request's "op", its line, what it may use; returns
  // the reply line. Default: api_locale::traiter.
  using Traitement = std::function<std::string(std::string_view op, const std::string& ligne,
                                               const api_locale::Contexte& contexte)>;

  struct Options {
    std::uint16_t port = appelant_local::kPortApiLocale;  // 0: ephemeral (tests)
    api_locale::ReglesLecture lecture;
    // A reply that the client does not take within this time is dropped, so
    // a client that never reads cannot hold its place for long.
    int delaiEnvoiMs = 5000;
    // After a reply or a refusal, what the client still sends is taken for
    // at most this long in all (and until it stays silent 250 ms), so that
    // closing does not reset the connection under the reply.
    int vidangeMs = 1000;
    // Connections served side by side.
    int connexionsSimultanees = 4;
    int repriseMs = 1000;                       // between two failed binds
    std::function<void(int ms)> dormir;         // default: sleep
    const port::Horloge* horloge = nullptr;     // default: the system's
    Traitement traiter;                         // default: api_locale::traiter
  };

  // `detenteur` is kept for the life of the server (may be null).
  explicit LocalApiServer(SessionHolder* detenteur, api_locale::Services services = {});
  LocalApiServer(SessionHolder* detenteur, api_locale::Services services, Options options);
  // Drops the connections being served and joins their threads (tests; the
  // agent's server lives as long as the process).
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  // The thread body: listens (retrying every second until the port can be
  // bound), then serves for ever. Whatever fails while one connection is
  // served ends that connection only.
  [[noreturn]] void run();

  // The steps of run, for tests and tools. One bind attempt, logged as run
  // logs it; true once listening (the serving places start then).
  bool ouvrirEcoute();
  // Attempts until one succeeds, sleeping repriseMs between them.
  void ecouterAvecReprise();
  // Waits up to `attenteMs` (negative: for ever) for one connection and
  // hands it to a place, where it is served beside the others; false when
  // none came. Without any place (no thread could be started) the
  // connection is served here, to the end.
  bool servirUne(int attenteMs);
  // The port actually listened on (0 before listening).
  std::uint16_t portEcoute() const { return portEcoute_; }

 private:
  struct Place;

  std::uint64_t maintenantMs() const;
  void demarrerPlaces();
  void filDeLaPlace(Place& place);
  // Waits for a free place, dropping the oldest connection that may be
  // dropped when there is none.
  void confier(port::SocketTcp connexion, const port::Pair& pair);
  // One connection from acceptance to close; never throws.
  void servir(Place& place);
  void servirConnexion(Place& place);
  void controlerIdentite(std::uint16_t portClient, const port::SocketTcp& connexion);
  // True when the whole reply was taken by the system in time.
  bool envoyer(Place& place, std::string_view reponse);
  void terminer(Place& place);

  SessionHolder* detenteur_;
  api_locale::Services services_;
  Options options_;
  port::SocketTcp ecoute_;
  std::uint16_t portEcoute_ = 0;
  std::uint32_t refus_ = 0;  // failed bind attempts

  // The operations run one at a time, as their shared state expects.
  std::mutex mutexOperations_;
  // Guards the two log records; taken after mutexOperations_, never before.
  std::mutex mutexJournal_;
  appelant_local::Borne borne_;
  appelant_local::Releve releve_;
  bool evictionDite_ = false;           // under mutexJournal_
  std::uint64_t derniereEviction_ = 0;  // ms, under mutexJournal_

  std::mutex mutexPlaces_;
  std::condition_variable placeLiberee_;
  std::vector<std::unique_ptr<Place>> places_;
  bool arret_ = false;            // under mutexPlaces_
  std::uint64_t acceptees_ = 0;   // under mutexPlaces_
};

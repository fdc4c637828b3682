// The loopback API that agent-tasks uses: one JSON line in, one JSON line
// out, one connection at a time, on 127.0.0.1:48105. Only a caller of the
// registered account gets in (checked from the system's TCP table before a
// byte is read), and only from the agent's Windows session may it run an
// operation other than "agent_identity". The operations are operations.h.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/appelant_local.h"
#include "local/appelant_verdict.h"
#include "local/ligne_requete.h"
#include "local/operations.h"
#include "port/horloge.h"
#include "port/tcp_serveur.h"

class SessionHolder;

class LocalApiServer {
 public:
  struct Options {
    std::uint16_t port = appelant_local::kPortApiLocale;  // 0: ephemeral (tests)
    api_locale::ReglesLecture lecture;
    // A reply that the client does not take within this time is dropped, so
    // a client that never reads cannot hold the only server thread.
    int delaiEnvoiMs = 5000;
    int repriseMs = 1000;                       // between two failed binds
    std::function<void(int ms)> dormir;         // default: sleep
    const port::Horloge* horloge = nullptr;     // default: the system's
  };

  // `detenteur` is kept for the life of the server (may be null).
  explicit LocalApiServer(SessionHolder* detenteur, api_locale::Services services = {});
  LocalApiServer(SessionHolder* detenteur, api_locale::Services services, Options options);

  // The thread body: listens (retrying every second until the port can be
  // bound), then serves for ever.
  [[noreturn]] void run();

  // The steps of run, for tests and tools. One bind attempt, logged as run
  // logs it; true once listening.
  bool ouvrirEcoute();
  // Attempts until one succeeds, sleeping repriseMs between them.
  void ecouterAvecReprise();
  // Waits up to `attenteMs` (negative: for ever) for one connection and
  // serves it to the end; false when none came.
  bool servirUne(int attenteMs);
  // The port actually listened on (0 before listening).
  std::uint16_t portEcoute() const { return portEcoute_; }

 private:
  std::uint64_t maintenantMs() const;
  void controlerIdentite(std::uint16_t portClient, const port::SocketTcp& connexion);
  // True when the whole reply was taken by the system in time.
  bool envoyer(const port::SocketTcp& connexion, std::string_view reponse);
  void terminer(const port::SocketTcp& connexion);

  SessionHolder* detenteur_;
  api_locale::Services services_;
  Options options_;
  port::SocketTcp ecoute_;
  std::uint16_t portEcoute_ = 0;
  std::uint32_t refus_ = 0;  // failed bind attempts
  appelant_local::Borne borne_;
  appelant_local::Releve releve_;
};

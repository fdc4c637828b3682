// The start-up of the agent: the role a command line asks for, and the life
// of the ordinary agent and of the service's worker. Everything it asks of the
// operating system goes through `roles::Systeme`, and everything it asks of
// the other subsystems through `roles::Ensemble`, so the order of the start-up
// and its early exits can be followed step by step without a desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/appelant_local.h"
#include "agent/journal_demarrage.h"
#include "network/directory_client.h"
#include "network/ice_candidates.h"
#include "session/heartbeat_server.h"
#include "session/session.h"
#include "trust/pairing_store.h"

namespace roles {

inline constexpr std::uint32_t kPeriodeAbandonMs = 5000;
inline constexpr std::size_t kTailleLigneDemarrage = 256;  // bytes, terminator included
inline constexpr std::uint16_t kPortCommandes = 48101;  // the sessions' UDP port by default

inline constexpr char16_t kDrapeauInstaller[] = u"--installer-service";
inline constexpr char16_t kDrapeauRetirer[] = u"--retirer-service";
inline constexpr char16_t kDrapeauService[] = u"--service";
inline constexpr char16_t kDrapeauSession[] = u"--session";

enum class Role { installation, retrait, service, ouvrier, ordinaire };

// The arguments after the program name, or nothing when the command line
// cannot be split. Called afresh for every flag tested.
using Decoupage = std::function<std::optional<std::vector<std::u16string>>()>;

// Whether one argument equals `drapeau` exactly; a failed split is "absent".
bool drapeauPresent(const Decoupage& decouper, std::u16string_view drapeau);
// The first role of the precedence table whose flag is present, wherever it
// stands among the arguments.
Role choisirRole(const Decoupage& decouper);

// The start-up line, cut to 255 characters.
std::string ligneDeDemarrage(const char* version, std::int64_t depuisDemarrage,
                             const journal_demarrage::Bilan& bilan);

enum class IssueVerrou {
  pris,             // this process owns the session's singleton now
  existant,         // the name exists; the handle is kept until lacherVerrou
  refuse,           // access denied: the name is another account's object
  echec,            // another failure, `erreur` tells which
  sansDescripteur,  // no descriptor could be built for the account
};
struct CreationVerrou {
  IssueVerrou issue = IssueVerrou::echec;
  std::uint32_t erreur = 0;
};

// What the start-up asks of the operating system. One per process; only the
// main thread calls it.
class Systeme {
 public:
  virtual ~Systeme() = default;
  // The process's Windows session, 0 when it cannot be read.
  virtual std::uint32_t idSession() = 0;
  virtual std::optional<std::string> compteDuProcessus() = 0;
  // Creates the session's singleton owned by `compte`; a handle obtained
  // stays open for the life of the process unless lacherVerrou closes it.
  virtual CreationVerrou creerVerrou(std::uint32_t session, const std::string& compte) = 0;
  virtual std::optional<std::string> proprietaireDuVerrou() = 0;
  virtual void lacherVerrou() = 0;
  // Why the previous agent stopped; read before this process logs anything.
  virtual journal_demarrage::Bilan constat() = 0;
  virtual std::int64_t secondesDepuisDemarrage() = 0;
  virtual void journal(const std::string& ligne) = 0;
  // Winsock 2.2, never released.
  virtual bool demarrerReseau() = 0;
  // The service's stop event, opened for waiting and reading its owner only.
  virtual bool ouvrirArret(std::uint32_t& erreur) = 0;
  virtual std::optional<std::string> proprietaireArret() = 0;
  virtual void fermerArret() = 0;
  // Blocks until the event is set (true); false, with the system's error,
  // when the wait itself failed.
  virtual bool attendreArret(std::uint32_t& erreur) = 0;
  // Why LocalSystem must not run this executable (agent::refusDeLExecutable
  // on the running program); empty when it may.
  virtual std::string refusDeLExecutable() = 0;
  // Neither returns in the product.
  virtual void dormirPourToujours() = 0;
  virtual void terminer() = 0;
};

// What both targets' systems share: the start-up journal, the agent log and
// the socket layer, which have portable forms of their own.
class SystemeCommun : public Systeme {
 public:
  journal_demarrage::Bilan constat() override;
  std::int64_t secondesDepuisDemarrage() override;
  void journal(const std::string& ligne) override;
  bool demarrerReseau() override;
};

// The subsystems the start-up brings up, in the order it calls them.
class Ensemble {
 public:
  virtual ~Ensemble() = default;
  // Registers the exit handler that stops the gamepad driver service.
  virtual void poserArretDesManettes() = 0;
  // The power state set to awake, then its watcher started.
  virtual void demarrerAlimentation() = 0;
  virtual void demarrerPresence() = 0;
  // Gives back the speakers that an interrupted session left muted.
  virtual void reparerSon() = 0;
  // The agent-tasks watchdog, started afresh.
  virtual void demarrerSurveillanceDesTaches() = 0;
  // The session holder, the local API thread, the relay command handler,
  // the directory client wired, the directory and abandonment threads.
  virtual void demarrerServices() = 0;
  // The worker's end: the current session stopped, then the icon removed.
  virtual void arreterSession() = 0;
  virtual void retirerPresence() = 0;
};

struct Verrou {
  bool quitter = false;  // an agent of this account already runs in the session
  std::string note;      // logged after the start-up line when not empty
};
Verrou poserVerrou(Systeme& systeme, std::uint32_t session);

// Returns 0 when the session already has an agent of this account, 1 when
// Winsock cannot start; otherwise never returns.
int agentOrdinaire(bool ouvrier, Systeme& systeme, Ensemble& ensemble);

// The service's own roles; an empty member means this executable has no
// such role, and asking for it ends with code 1.
struct RolesDuService {
  std::function<bool()> installer;
  std::function<bool()> retirer;
  // False when the process was not started by the service control manager.
  std::function<bool()> executerCommeService;
};

// The role dispatch after the crash net and DPI awareness: the exit code.
// The service and the worker end at once with 1 when they run as LocalSystem
// from a program that another account could replace.
int lancer(const Decoupage& decouper, const RolesDuService& service, Systeme& systeme,
           Ensemble& ensemble);

// Whether a phone of that fingerprint is in the store (file order, exact
// bytes). A stored key that has no fingerprint matches nothing.
bool telephoneAppaire(const agent::PairingStore& store, const std::string& empreinte);

// The directory client's callbacks and the holder's paired-phone check, set
// in the start-up's order; `appaire` answers for a fingerprint. The PC's
// host candidates name `portCommandes`, the port the sessions bind.
void brancherAnnuaire(agent::DirectoryClient& annuaire, SessionHolder& detenteur,
                      HeartbeatServer& commandes,
                      std::function<bool(const std::string&)> appaire,
                      std::uint16_t portCommandes = kPortCommandes);

// The sessions' reflexive test: the STUN-mapped address (host order) gives
// a server-reflexive candidate of component 1 unless one of the PC's host
// candidates on `portLocal` already has that address and port.
bool candidatReflexif(std::uint32_t adresse, std::uint16_t port, std::uint16_t portLocal,
                      ice::Candidate& sortie);

// The abandonment thread's body: for ever, `dormir(5000)` then the check.
[[noreturn]] void surveillerAbandons(SessionHolder& detenteur,
                                     const std::function<void(std::uint32_t ms)>& dormir);

// The operating system of this target: the named singleton, the service's
// stop event and Winsock on Windows; a lock file and a FIFO beside relay.conf
// on Linux.
std::unique_ptr<Systeme> systemeDuProcessus();

struct OptionsEnsemble {
  std::uint16_t portApiLocale = appelant_local::kPortApiLocale;  // 0: ephemeral
  std::uint16_t portCommandes = kPortCommandes;  // every session's command socket
  // The clock of the session holder and of every session; null: the steady
  // clock. Only the development agent sets one.
  port::Horloge* horloge = nullptr;
};
// The local API port from ORVANE_PORT_API_LOCALE's text and the command
// port from ORVANE_PORT_COMMANDES's: each decimal 1..65535 exactly,
// otherwise (or when unset) its default port.
OptionsEnsemble optionsDeLEnvironnement(const char* portApi, const char* portCommandes = nullptr);
// The same for a process of role `role`: only the ordinary agent (a
// development run, the system tests) takes the two port settings; the
// service and its worker run as LocalSystem, where whoever can set the
// machine's environment must not move the local API or the command socket.
OptionsEnsemble optionsDuRole(Role role, const char* portApi, const char* portCommandes);

// The process's real subsystems. Built once; what it starts lives as long as
// the process and is never destroyed while it runs.
std::unique_ptr<Ensemble> ensembleDuProcessus(const OptionsEnsemble& options);

}  // namespace roles

/*
 * Probes the agent-tasks port from a detached thread and requests a restart after repeated
 * failures. A check opens a loopback connection, identifies the process at the other end while it
 * is open, and accepts it only under the registered account. The sources of both facts can be
 * replaced at run time, so a mutex guards them; the stop and warning flags are process-wide
 * atomics. boucle receives its check and restart as functions and sleeps through Systeme, so it
 * depends on neither the network nor the scheduler.
 */
#include "agent/tasks_watch.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/appelant_local.h"
#include "agent/journal_agent.h"
#include "port/tcp_serveur.h"

namespace agent {
namespace {

std::atomic<bool> g_stop{false};
// True once the warning about a foreign listener has been logged; the watch thread and responds()
// share it, so a warning from one silences the other until a check succeeds.
std::atomic<bool> g_portTenuParUnAutre{false};

std::mutex& verrouSources() {
  static auto* m = new std::mutex();  // never destroyed: detached threads use it
  return *m;
}
SourcesDesTaches& sourcesBranchees() {
  static auto* s = new SourcesDesTaches{
      [](std::uint16_t client, std::uint16_t serveur) {
        const appelant_local::Identite id = appelant_local::identiteDuServeur(client, serveur);
        return IdentiteDuServeur{id.lisible, id.sid};
      },
      [] { return appelant_local::compteDuServiceInscrit(); }};
  return *s;
}
// Returns a copy, so the callbacks run outside the lock and a replacement made during a check
// takes effect at the next one.
SourcesDesTaches sources() {
  std::lock_guard<std::mutex> l(verrouSources());
  return sourcesBranchees();
}

}  // namespace

void brancherLaSurveillanceDesTaches(SourcesDesTaches s) {
  std::lock_guard<std::mutex> l(verrouSources());
  sourcesBranchees() = std::move(s);
}

void TasksWatch::start() {
  if (started) return;
  started = true;
  g_stop.store(false);
  std::thread([] {
    taches::boucle(
        taches::systemeDuPoste(), g_stop,
        [] { return taches::controler(taches::systemeDuPoste(), sources(), g_portTenuParUnAutre); },
        [] { return demanderLeServiceDesTaches(); });
  }).detach();
  agentLog("tasks_watch: surveillance d'agent-tasks active");
}

void TasksWatch::stop() {
  g_stop.store(true);
  started = false;
}

bool TasksWatch::responds() const {
  return taches::controler(taches::systemeDuPoste(), sources(), g_portTenuParUnAutre);
}

bool TasksWatch::restart() const { return demanderLeServiceDesTaches(); }

bool demanderLeServiceDesTaches() { return taches::demanderLeService(taches::lanceurDuPoste()); }

namespace taches {

bool tenuParLeServiceDesTaches(const IdentiteDuServeur& ecoute,
                               const std::optional<std::string>& compte) {
  // The order matters: `compte` is tested before it is dereferenced, and an unreadable listener is
  // refused whatever its sid holds.
  return ecoute.lisible && compte && appelant_local::compteValide(*compte) && ecoute.sid == *compte;
}

bool controler(Systeme& systeme, const SourcesDesTaches& src, std::atomic<bool>& averti,
               std::uint16_t port) {
  IdentiteDuServeur ecoute;
  // The identity is looked up inside the callback because the port pair only designates a live
  // connection until sonder returns. With local port 0 `ecoute` keeps its defaults, and the check
  // fails as unreadable.
  const bool connecte = systeme.sonder(port, [&](std::uint16_t portLocal) {
    if (portLocal != 0 && src.identiteDuServeur) ecoute = src.identiteDuServeur(portLocal, port);
  });
  // Nothing listening: a miss, but not the warning (only the restart logs).
  if (!connecte) return false;
  const std::optional<std::string> compte =
      src.compteDuServiceInscrit ? src.compteDuServiceInscrit() : std::nullopt;
  if (tenuParLeServiceDesTaches(ecoute, compte)) {
    averti.store(false);
    return true;
  }
  // exchange returns the previous value, so only the change from false to true logs, even if two
  // threads check at once.
  if (!averti.exchange(true))
    agentLog("tasks_watch: le port %u n'est pas tenu par le service des taches",
             static_cast<unsigned>(port));
  return false;
}

void boucle(Systeme& systeme, const std::atomic<bool>& arret,
            const std::function<bool()>& controle, const std::function<bool()>& relance) {
  auto attendre = [&](int secondes) {
    // Sleeping second by second lets a stop cut a long wait short.
    for (int i = 0; i < secondes && !arret.load(); ++i) systeme.dormirUneSeconde();
  };
  attendre(kPremiereAttente);
  for (;;) {
    // Counts consecutive misses, as a success resets it. With a limit of 3 and a period of 20 s,
    // the restart comes about 40 s after the first miss, since the third one breaks out without
    // waiting.
    int manques = 0;
    for (;;) {
      if (arret.load()) return;
      if (controle()) {
        manques = 0;
      } else if (++manques >= kManquesAvantRelance) {
        break;
      }
      attendre(kPeriode);
    }
    agentLog("tasks_watch: agent-tasks muet, relance de la tache planifiee");
    agentLog(relance() ? "tasks_watch: relance demandee" : "tasks_watch: relance impossible");
    // This wait applies even when the request failed, which spaces out the attempts; the count
    // then starts again from zero.
    attendre(kApresRelance);
  }
}

std::optional<Commande> commandeDeRelance(const std::wstring& dossierSysteme) {
  if (dossierSysteme.empty()) return std::nullopt;
  std::wstring application = dossierSysteme;
  // Adds the separator only if missing: "C:\Windows\System32" gains one, a folder already ending
  // in a backslash does not.
  if (application.back() != L'\\') application += L'\\';
  application += L"schtasks.exe";
  return Commande{application, kLigneSchtasks};
}

bool demanderLeService(Lanceur& lanceur) {
  const std::optional<Commande> commande = commandeDeRelance(lanceur.dossierSysteme());
  std::uint32_t code = 1;
  const Lanceur::Issue issue =
      commande ? lanceur.lancer(*commande, kDelaiSchtasksMs, code) : Lanceur::Issue::nonLance;
  if (issue == Lanceur::Issue::nonLance) {
    agentLog("tasks_watch: echec du lancement de schtasks");
    return false;
  }
  // A run that outlasts the delay counts as a failure, whatever `code` holds.
  return issue == Lanceur::Issue::fini && code == 0;
}

namespace {

// The same calls on both targets: the port layer's loopback client, whose
// local port is read while the connection is open, and nothing sent.
class SystemeDuPoste final : public Systeme {
 public:
  bool sonder(std::uint16_t port, const std::function<void(std::uint16_t)>& pendant) override {
    int erreur = 0;
    const port::SocketTcp s = port::connecterBoucle(port, erreur);
    if (!s.valide()) return false;
    pendant(port::portLocal(s));
    return true;
  }
  void dormirUneSeconde() override { std::this_thread::sleep_for(std::chrono::seconds(1)); }
};

}  // namespace

Systeme& systemeDuPoste() {
  // The function-local static is built once, even if several threads make the first call together.
  static auto* s = new SystemeDuPoste();  // never destroyed: the detached watch uses it
  return *s;
}

}  // namespace taches
}  // namespace agent

// Keeps the companion process agent-tasks alive: every 20 s (the first time
// 30 s after the start) it checks that 127.0.0.1:48102 is held by a process
// of the registered agent-tasks account, and after three failed checks in a
// row it asks the task scheduler to run the "OrvaneTasks" task again, then
// leaves it 45 s to come up.
//
// Who holds the port and which account is registered come from
// appelant_local (identiteDuServeur, compteDuServiceInscrit);
// brancherLaSurveillanceDesTaches puts other sources in their place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent {

// The identity of the process that owns the listening end of a loopback
// connection, as the local interface reads it (appelant_local::Identite).
struct IdentiteDuServeur {
  bool lisible = false;
  std::string sid;
};

struct SourcesDesTaches {
  // identiteDuServeur(client port, server port), host order.
  std::function<IdentiteDuServeur(std::uint16_t, std::uint16_t)> identiteDuServeur;
  // compteDuServiceInscrit(): the registry value CompteDuService.
  std::function<std::optional<std::string>()> compteDuServiceInscrit;
};
void brancherLaSurveillanceDesTaches(SourcesDesTaches sources);

class TasksWatch {
 public:
  // Starts the detached watch thread once; a start after stop starts anew.
  void start();
  // Asks the thread to end (within about 1 s while it waits).
  void stop();
  bool responds() const;
  bool restart() const;

 private:
  bool started = false;
};

// Runs "OrvaneTasks" now; true when schtasks ended with 0 within 15 s.
bool demanderLeServiceDesTaches();

namespace taches {

inline constexpr std::uint16_t kPortDesTaches = 48102;
inline constexpr int kPremiereAttente = 30;  // seconds
inline constexpr int kPeriode = 20;
inline constexpr int kApresRelance = 45;
inline constexpr int kManquesAvantRelance = 3;
inline constexpr std::uint32_t kDelaiSchtasksMs = 15000;
inline constexpr wchar_t kLigneSchtasks[] = L"schtasks /run /tn OrvaneTasks";

// The verdict of one check from what was read: the listener's identity (when
// the connection was made) and the registered account, which must pass
// appelant_local::compteValide.
bool tenuParLeServiceDesTaches(const IdentiteDuServeur& ecoute,
                               const std::optional<std::string>& compte);

// What one check and the loop need of the system.
class Systeme {
 public:
  virtual ~Systeme() = default;
  // Connects to 127.0.0.1:`port`; while the connection is open calls
  // `pendant` with the local port (0 when it could not be read); then closes
  // it without sending anything. False when no connection was made.
  virtual bool sonder(std::uint16_t port, const std::function<void(std::uint16_t)>& pendant) = 0;
  // One second of the loop's waits.
  virtual void dormirUneSeconde() = 0;
};

// One check, with the one-warning-per-run rule on `averti`.
bool controler(Systeme& systeme, const SourcesDesTaches& sources, std::atomic<bool>& averti,
               std::uint16_t port = kPortDesTaches);

// The watch loop until `arret` is set; `controle` and `relance` are the
// check and the restart request.
void boucle(Systeme& systeme, const std::atomic<bool>& arret,
            const std::function<bool()>& controle, const std::function<bool()>& relance);

// The schtasks command by full path in the system folder: never a
// schtasks.exe found in the agent's or the current folder.
struct Commande {
  std::wstring application;
  std::wstring ligne;
};
std::optional<Commande> commandeDeRelance(const std::wstring& dossierSysteme);

class Lanceur {
 public:
  virtual ~Lanceur() = default;
  // GetSystemDirectoryW; empty when unknown.
  virtual std::wstring dossierSysteme() = 0;
  enum class Issue { nonLance, fini, tropLong };
  // Starts the command hidden, waits up to `delaiMs`, reads its exit code
  // (1 when it cannot be read).
  virtual Issue lancer(const Commande& commande, std::uint32_t delaiMs, std::uint32_t& code) = 0;
};
bool demanderLeService(Lanceur& lanceur);

// The loopback check and one-second waits (portable), and the target's
// launcher.
Systeme& systemeDuPoste();
Lanceur& lanceurDuPoste();

}  // namespace taches
}  // namespace agent

// The Windows service's rules, over a platform interface: installation and
// removal (in an administrator's process), and inside the service process
// the control handler, the supervision of the one worker in the console
// session, its start under winlogon's token, its stop through the named
// event or by force, and the stop sequence with the departure notices and
// the removal clean-up. service_windows.cpp drives them over the service
// control manager, tokens and processes; tests drive them over a fake.
//
// The relay notices, the pairing file and the identity belong to libraries
// above this one: the entry point hands them in as `ServicesDuRetrait`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/declaration.h"
#include "agent/journal_demarrage.h"

namespace agent {

// The service's name (also its dispatcher-table name) and the worker's stop
// event, which the worker opens (entry point).
inline constexpr wchar_t kNomService[] = L"OrvaneAgent";
inline constexpr wchar_t kEvenementArretOuvrier[] = L"Global\\OrvaneArretOuvrier";
inline constexpr wchar_t kNomAffiche[] = L"Orvane";

// What the stop sequence needs of the identity, the pairing file and the
// relay. Wired by the entry point; an empty member counts as a failure
// (never as a success), so nothing unwired is reported as done.
struct ServicesDuRetrait {
  // agent::annoncerDepart: 0 relay not configured, 1 answered, 2 otherwise.
  std::function<std::int32_t()> annoncerDepart;
  // agent::declarerDepartDuPoste.
  std::function<declaration::Issue(const std::vector<std::string>&, int&)> declarerDepart;
  // agent::PairingStore::empreintesDuFichier (may throw: an empty list).
  std::function<std::vector<std::string>()> empreintesDesTelephones;
  // agent::Identity::effacer and agent::PairingStore::effacerFichier.
  std::function<bool()> effacerIdentite;
  std::function<bool()> effacerTelephones;
  // agent::Identity::dossier (may throw: the folder is left).
  std::function<std::wstring()> dossierIdentite;
};

namespace service {

using Poignee = std::uintptr_t;  // an opaque platform handle; 0 is none

inline constexpr std::uint32_t kAucuneSession = 0xFFFFFFFF;

// Windows error numbers the rules tell apart.
inline constexpr std::uint32_t kErreurNonImplemente = 120;        // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr std::uint32_t kErreurDejaExistant = 183;         // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t kErreurDejaLance = 1056;           // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr std::uint32_t kErreurServiceInexistant = 1060;   // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t kErreurSpecifique = 1066;          // ERROR_SERVICE_SPECIFIC_ERROR
inline constexpr std::uint32_t kErreurMarqueSuppression = 1072;   // ERROR_SERVICE_MARKED_FOR_DELETE

// Service states (SERVICE_STOPPED...) and controls.
inline constexpr std::uint32_t kArrete = 1;
inline constexpr std::uint32_t kDemarrage = 2;
inline constexpr std::uint32_t kArretEnCours = 3;
inline constexpr std::uint32_t kEnMarche = 4;
// SERVICE_ACCEPT_STOP | POWEREVENT | SESSIONCHANGE | PRESHUTDOWN.
inline constexpr std::uint32_t kControlesEnMarche = 0x1C1;
inline constexpr std::uint32_t kControleArret = 1;
inline constexpr std::uint32_t kControleInterroger = 4;
inline constexpr std::uint32_t kControleAlimentation = 13;
inline constexpr std::uint32_t kControleSession = 14;
inline constexpr std::uint32_t kControlePreArret = 15;
inline constexpr std::uint32_t kSuspension = 4;          // PBT_APMSUSPEND
inline constexpr std::uint32_t kRepriseAutomatique = 18;  // PBT_APMRESUMEAUTOMATIC

// Times of the rules, in milliseconds.
inline constexpr std::uint32_t kPasDeSupervision = 5000;
inline constexpr std::uint32_t kAttenteDemande = 3000;
inline constexpr std::uint32_t kAttenteImposee = 5000;
inline constexpr std::uint32_t kIndicationAttente = 5000;
inline constexpr std::uint32_t kPasDuRetrait = 200;
inline constexpr std::uint32_t kDelaiDuRetrait = 30000;

struct Statut {
  std::uint32_t etat = 0;
  std::uint32_t controles = 0;
  std::uint32_t sortieWin32 = 0;
  std::uint32_t sortieService = 0;
  std::uint32_t pointDeControle = 0;
  std::uint32_t indicationMs = 0;
};

enum class Attente { signale, delai, echec };

struct Processus {
  std::uint32_t pid = 0;
  std::wstring nom;  // the executable's file name
};

// The Windows calls of the service, one member per call or small group.
// Every failing member hands back the Windows error; nothing throws.
class Plateforme {
 public:
  virtual ~Plateforme() = default;

  // Milliseconds of a monotonic clock, and a pause.
  virtual std::uint64_t tickMs() = 0;
  virtual void dormir(std::uint32_t ms) = 0;

  // The unnamed manual-reset event that ends the supervision loop.
  virtual Poignee creerEvenementArret() = 0;
  // kEvenementArretOuvrier under a descriptor that makes LocalSystem its
  // owner and only grantee; `erreur` is the last error after the creation
  // (183 when it already existed) or of the failed descriptor or creation.
  virtual Poignee creerDemandeArret(std::uint32_t& erreur) = 0;
  virtual std::optional<std::string> proprietaire(Poignee objet) = 0;
  virtual Attente attendre(Poignee objet, std::uint32_t ms) = 0;
  virtual void signaler(Poignee evenement) = 0;
  virtual void reinitialiser(Poignee evenement) = 0;
  virtual void fermer(Poignee objet) = 0;

  // WTSGetActiveConsoleSessionId.
  virtual std::uint32_t sessionConsole() = 0;
  // A Toolhelp snapshot of the processes, in its order.
  virtual bool instantane(std::vector<Processus>& processus) = 0;
  virtual bool sessionDuProcessus(std::uint32_t pid, std::uint32_t& session) = 0;
  virtual Poignee ouvrirProcessus(std::uint32_t pid, std::uint32_t& erreur) = 0;
  // Opens the process's token for query and duplication, then closes the
  // process handle whatever the outcome.
  virtual Poignee ouvrirJeton(Poignee processus, std::uint32_t& erreur) = 0;
  // A primary copy; the token given is closed whatever the outcome.
  virtual Poignee dupliquerJeton(Poignee jeton, std::uint32_t& erreur) = 0;
  virtual bool poserSession(Poignee jeton, std::uint32_t session, std::uint32_t& erreur) = 0;
  // The token's own environment (the service's when it cannot be built),
  // no window, desktop "winsta0\default"; the thread handle is closed.
  virtual Poignee lancerSous(Poignee jeton, const std::wstring& ligne, std::uint32_t& pid,
                             std::uint32_t& erreur) = 0;
  virtual bool codeDeSortie(Poignee processus, std::uint32_t& code) = 0;
  virtual void terminer(Poignee processus, std::uint32_t code) = 0;
  // The running executable's full path, whatever its length; empty when
  // the system cannot give it.
  virtual std::wstring cheminExecutable() = 0;
  // Why LocalSystem must not run `chemin` (agent::refusDeLExecutable);
  // empty when it may.
  virtual std::string refusDeLExecutable(const std::wstring& chemin) = 0;
  // agent::securiserDossierDonnees on the data folder; it logs what it did.
  virtual bool securiserDonnees() = 0;
  // RemoveDirectoryW: only an empty folder goes; failures are ignored.
  virtual void supprimerDossierVide(const std::wstring& dossier) = 0;

  // SetServiceStatus on the handle of the handler's registration.
  virtual void rapporter(const Statut& statut) = 0;

  enum class AccesGestionnaire { creation, connexion };
  // miseAJour: start + change config; retrait: delete, stop, start, query;
  // configuration: change config only (the deletion-mark check).
  enum class AccesService { miseAJour, retrait, configuration };
  virtual Poignee ouvrirGestionnaire(AccesGestionnaire acces, std::uint32_t& erreur) = 0;
  virtual Poignee ouvrirService(Poignee gestionnaire, AccesService acces,
                                std::uint32_t& erreur) = 0;
  // Own process, automatic start, normal error control, LocalSystem,
  // display name "Orvane", nothing else.
  virtual Poignee creerService(Poignee gestionnaire, const std::wstring& ligne,
                               std::uint32_t& erreur) = 0;
  // The same three settings and the new command line; the rest unchanged.
  virtual bool reconfigurer(Poignee service, const std::wstring& ligne, std::uint32_t& erreur) = 0;
  // ChangeServiceConfigW changing nothing: fails with 1072 once the service
  // is marked for deletion.
  virtual bool reconfigurerSansChangement(Poignee service, std::uint32_t& erreur) = 0;
  virtual bool demarrerService(Poignee service, std::uint32_t& erreur) = 0;
  virtual bool etatDuService(Poignee service, Statut& statut) = 0;
  virtual bool marquerSuppression(Poignee service, std::uint32_t& erreur) = 0;
  virtual void envoyerArret(Poignee service) = 0;
  virtual void fermerService(Poignee handle) = 0;
};

// The quoted full path, a blank and the role flag.
std::wstring ligneDeCommande(const std::wstring& chemin, const wchar_t* role);
// "winlogon.exe" whatever the letter case (ASCII only, as the name is).
bool estOuvertureDeSession(const std::wstring& nom);

// agent::installerService and agent::retirerService over a platform. The
// installation refuses an executable that someone besides SYSTEM and
// Administrators could replace, and secures the data folder before the
// service exists, so the service's first start already trusts it.
bool installer(Plateforme& p);
bool retirer(Plateforme& p);

// The state of the service process. One instance lives for the process;
// the handler runs on the dispatcher thread and everything else on the
// service main thread, both through this object.
class Service {
 public:
  Service(Plateforme& plateforme, ServicesDuRetrait retrait);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service main from just after the handler's registration to the
  // final report: events, start and running reports, the supervision loop,
  // the stop sequence.
  void executer();

  // The extended control handler; `sessionEvenement` is the session id of
  // the notification record, when there is one.
  std::uint32_t gestionnaire(std::uint32_t controle, std::uint32_t evenement,
                             std::optional<std::uint32_t> sessionEvenement);

  // One supervision step.
  void reprendreLaSessionActive();

  // Read by tests.
  std::uint32_t sessionOuvriere() const { return sessionOuvriere_.load(); }
  bool aUnOuvrier() const;
  Statut statut() const;

 private:
  void rapporter(std::uint32_t etat, std::uint32_t controles, std::uint32_t win32,
                 std::uint32_t specifique, bool pointSuivant, std::uint32_t indication);
  void lancerOuvrier(std::uint32_t session);
  void arreterOuvrier(journal_demarrage::Cause cause);
  void sequenceArret(std::uint32_t& win32, std::uint32_t& specifique);
  void nettoyerLeRetrait(std::uint32_t& win32, std::uint32_t& specifique);

  Plateforme& p_;
  ServicesDuRetrait retrait_;

  mutable std::mutex verrouEtat_;  // the status record, written by two threads
  Statut etat_;

  std::atomic<Poignee> arret_{0};
  Poignee demandeArret_ = 0;
  std::atomic<bool> arretDuSysteme_{false};

  mutable std::mutex verrouOuvrier_;  // every start and stop of the worker
  Poignee processusOuvrier_ = 0;
  std::atomic<std::uint32_t> sessionOuvriere_{kAucuneSession};
};

}  // namespace service
}  // namespace agent

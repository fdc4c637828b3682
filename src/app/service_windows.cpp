// The service control manager, token and process calls behind the service's
// rules (supervision_service.cpp).
#include <windows.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "agent/dossier_donnees.h"
#include "agent/securite_noyau.h"
#include "app/service.h"

namespace agent {
namespace {

using service::Attente;
using service::Poignee;
using service::Statut;

HANDLE h(Poignee p) { return reinterpret_cast<HANDLE>(p); }
SC_HANDLE sc(Poignee p) { return reinterpret_cast<SC_HANDLE>(p); }
// A null handle becomes 0, the value the methods below return for failure.
Poignee vers(const void* p) { return reinterpret_cast<Poignee>(p); }
// Call it straight after the system call it judges, before any clean-up that could replace the
// last error. On success it gives 0, not a stale code.
std::uint32_t erreurSi(bool echec) { return echec ? GetLastError() : 0; }

// Starting a process in a session goes through ouvrirProcessus, ouvrirJeton, dupliquerJeton,
// poserSession and lancerSous. ouvrirJeton and dupliquerJeton close the handle they are given,
// even on failure, so the caller must not use or close it again; the last two leave the token
// open.
class PlateformeWindows final : public service::Plateforme {
 public:
  // Set by corpsDuService only. It stays null during installation and removal, where rapporter
  // then does nothing.
  SERVICE_STATUS_HANDLE poignee = nullptr;

  std::uint64_t tickMs() override { return GetTickCount64(); }
  void dormir(std::uint32_t ms) override { Sleep(ms); }

  // Manual reset and initially unset: once signalled it stays so for every waiter until
  // reinitialiser.
  Poignee creerEvenementArret() override { return vers(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }
  // Success does not mean that the event is new. If the name exists, the handle is valid but
  // erreur is ERROR_ALREADY_EXISTS and the descriptor built here is not applied, so the caller
  // must look at erreur and can check the owner through proprietaire.
  Poignee creerDemandeArret(std::uint32_t& erreur) override {
    void* sd = descripteurDeMonObjet(std::string(compteSysteme()));
    if (!sd) {
      erreur = GetLastError();
      return 0;
    }
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;
    HANDLE e = CreateEventW(&sa, TRUE, FALSE, kEvenementArretOuvrier);
    // Read before LocalFree, which may change the last error.
    erreur = GetLastError();
    LocalFree(sd);
    return vers(e);
  }
  std::optional<std::string> proprietaire(Poignee objet) override {
    return proprietaireDuNoyau(h(objet));
  }
  // A wait of 0 ms only tests the object's present state.
  Attente attendre(Poignee objet, std::uint32_t ms) override {
    switch (WaitForSingleObject(h(objet), ms)) {
      case WAIT_OBJECT_0: return Attente::signale;
      case WAIT_TIMEOUT: return Attente::delai;
      default: return Attente::echec;
    }
  }
  void signaler(Poignee e) override { SetEvent(h(e)); }
  void reinitialiser(Poignee e) override { ResetEvent(h(e)); }
  void fermer(Poignee objet) override { CloseHandle(h(objet)); }

  std::uint32_t sessionConsole() override { return WTSGetActiveConsoleSessionId(); }
  // Adds to the list without emptying it first. False means that the snapshot could not be taken,
  // and the list is then untouched.
  bool instantane(std::vector<service::Processus>& liste) override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
      liste.push_back({pe.th32ProcessID, pe.szExeFile});
    CloseHandle(snap);
    return true;
  }
  bool sessionDuProcessus(std::uint32_t pid, std::uint32_t& session) override {
    DWORD s = 0;
    if (!ProcessIdToSessionId(pid, &s)) return false;
    session = s;
    return true;
  }
  Poignee ouvrirProcessus(std::uint32_t pid, std::uint32_t& erreur) override {
    // OpenProcessToken, called next in ouvrirJeton, needs this right on the process.
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    erreur = erreurSi(!p);
    return vers(p);
  }
  Poignee ouvrirJeton(Poignee processus, std::uint32_t& erreur) override {
    HANDLE jeton = nullptr;
    const BOOL ok = OpenProcessToken(h(processus), TOKEN_QUERY | TOKEN_DUPLICATE, &jeton);
    // Taken before CloseHandle, which could replace the error.
    erreur = erreurSi(!ok);
    CloseHandle(h(processus));
    return ok ? vers(jeton) : 0;
  }
  // CreateProcessAsUserW needs a primary token, and poserSession changes the session on this copy,
  // so the source process's own token keeps its session.
  Poignee dupliquerJeton(Poignee jeton, std::uint32_t& erreur) override {
    HANDLE copie = nullptr;
    const BOOL ok = DuplicateTokenEx(h(jeton), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                     TokenPrimary, &copie);
    erreur = erreurSi(!ok);
    CloseHandle(h(jeton));
    return ok ? vers(copie) : 0;
  }
  // The session set here decides where lancerSous starts the process, so it must be set before.
  bool poserSession(Poignee jeton, std::uint32_t session, std::uint32_t& erreur) override {
    DWORD s = session;
    const BOOL ok = SetTokenInformation(h(jeton), TokenSessionId, &s, sizeof s);
    erreur = erreurSi(!ok);
    return ok;
  }
  Poignee lancerSous(Poignee jeton, const std::wstring& ligne, std::uint32_t& pid,
                     std::uint32_t& erreur) override {
    void* environnement = nullptr;
    // Without a block of its own the new process inherits this process's environment; the launch
    // is still attempted.
    if (!CreateEnvironmentBlock(&environnement, h(jeton), FALSE)) environnement = nullptr;
    std::wstring modifiable = ligne;  // CreateProcessAsUserW may write into it
    // The interactive desktop, named explicitly so that the process does not depend on the
    // caller's desktop. The structure wants a writable string, hence the array.
    wchar_t bureau[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = bureau;
    PROCESS_INFORMATION pi{};
    // With no application name, the system takes the program from the start of the line, so a path
    // with spaces must be quoted there. No handle is inherited, and the Unicode flag matches the
    // block built above.
    const BOOL ok = CreateProcessAsUserW(h(jeton), nullptr, modifiable.data(), nullptr, nullptr,
                                         FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                         environnement, nullptr, &si, &pi);
    // Must come before the environment is released, which could change the last error.
    erreur = erreurSi(!ok);
    if (environnement) DestroyEnvironmentBlock(environnement);
    if (!ok) return 0;
    // The thread handle has no further use. The process handle goes to the caller, who must close
    // it with fermer.
    CloseHandle(pi.hThread);
    pid = pi.dwProcessId;
    return vers(pi.hProcess);
  }
  // A process still running also succeeds, with code 259 (STILL_ACTIVE), so the code alone does
  // not prove that it ended.
  bool codeDeSortie(Poignee processus, std::uint32_t& code) override {
    DWORD c = 0;
    if (!GetExitCodeProcess(h(processus), &c)) return false;
    code = c;
    return true;
  }
  void terminer(Poignee processus, std::uint32_t code) override {
    TerminateProcess(h(processus), code);
  }
  std::wstring cheminExecutable() override { return agent::cheminExecutable(); }
  std::string refusDeLExecutable(const std::wstring& chemin) override {
    return agent::refusDeLExecutable(std::filesystem::path(chemin));
  }
  bool securiserDonnees() override {
    const std::filesystem::path dossier = dossierDonnees();
    // An empty path means that no folder is known, and it fails before anything is secured.
    return !dossier.empty() && securiserDossierDonnees(dossier);
  }
  void supprimerDossierVide(const std::wstring& dossier) override {
    // The system refuses to remove a folder that still has contents, so calling this on a full one
    // deletes nothing. The result is ignored.
    RemoveDirectoryW(dossier.c_str());
  }

  void rapporter(const Statut& st) override {
    if (!poignee) return;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = st.etat;
    s.dwControlsAccepted = st.controles;
    s.dwWin32ExitCode = st.sortieWin32;
    // The service control manager reads this code only when dwWin32ExitCode is
    // ERROR_SERVICE_SPECIFIC_ERROR.
    s.dwServiceSpecificExitCode = st.sortieService;
    s.dwCheckPoint = st.pointDeControle;
    s.dwWaitHint = st.indicationMs;
    SetServiceStatus(poignee, &s);
  }

  // The right to connect is granted implicitly, so the creation handle also serves to open an
  // existing service.
  Poignee ouvrirGestionnaire(AccesGestionnaire acces, std::uint32_t& erreur) override {
    SC_HANDLE g = OpenSCManagerW(nullptr, nullptr,
                                 acces == AccesGestionnaire::creation ? SC_MANAGER_CREATE_SERVICE
                                                                      : SC_MANAGER_CONNECT);
    erreur = erreurSi(!g);
    return vers(g);
  }
  Poignee ouvrirService(Poignee g, AccesService acces, std::uint32_t& erreur) override {
    // Each purpose asks only for its own rights: changing the configuration by default, starting
    // as well for an update, and for removal deleting, stopping, starting and reading the state.
    DWORD droits = SERVICE_CHANGE_CONFIG;
    if (acces == AccesService::miseAJour) droits = SERVICE_START | SERVICE_CHANGE_CONFIG;
    if (acces == AccesService::retrait)
      droits = DELETE | SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS;
    SC_HANDLE s = OpenServiceW(sc(g), kNomService, droits);
    erreur = erreurSi(!s);
    return vers(s);
  }
  // On success the handle has full access, so the caller can start the service without opening it
  // again.
  Poignee creerService(Poignee g, const std::wstring& ligne, std::uint32_t& erreur) override {
    SC_HANDLE s = CreateServiceW(sc(g), kNomService, kNomAffiche, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, ligne.c_str(), nullptr, nullptr, nullptr,
                                 L"LocalSystem", nullptr);
    erreur = erreurSi(!s);
    return vers(s);
  }
  bool reconfigurer(Poignee s, const std::wstring& ligne, std::uint32_t& erreur) override {
    // A null argument leaves its setting alone: the account and the displayed name stay as they
    // were, while the type, start mode, error control and command line are rewritten.
    const BOOL ok = ChangeServiceConfigW(sc(s), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, ligne.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
    erreur = erreurSi(!ok);
    return ok;
  }
  // Nothing is altered, but the manager still judges the request: a service already marked for
  // deletion, for example, makes it fail with its own error.
  bool reconfigurerSansChangement(Poignee s, std::uint32_t& erreur) override {
    const BOOL ok = ChangeServiceConfigW(sc(s), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    erreur = erreurSi(!ok);
    return ok;
  }
  // A service already running counts as a failure here, with ERROR_SERVICE_ALREADY_RUNNING in
  // erreur; the caller has to tell it apart.
  bool demarrerService(Poignee s, std::uint32_t& erreur) override {
    const BOOL ok = StartServiceW(sc(s), 0, nullptr);
    erreur = erreurSi(!ok);
    return ok;
  }
  bool etatDuService(Poignee s, Statut& st) override {
    SERVICE_STATUS x{};
    if (!QueryServiceStatus(sc(s), &x)) return false;
    st.etat = x.dwCurrentState;
    st.controles = x.dwControlsAccepted;
    st.sortieWin32 = x.dwWin32ExitCode;
    st.sortieService = x.dwServiceSpecificExitCode;
    st.pointDeControle = x.dwCheckPoint;
    st.indicationMs = x.dwWaitHint;
    return true;
  }
  bool marquerSuppression(Poignee s, std::uint32_t& erreur) override {
    // This only marks the service. It disappears once it has stopped and every handle open on it
    // is closed, so fermerService matters after it.
    const BOOL ok = DeleteService(sc(s));
    erreur = erreurSi(!ok);
    return ok;
  }
  // The outcome is not reported; etatDuService shows whether the service is stopping.
  void envoyerArret(Poignee s) override {
    SERVICE_STATUS ignore{};
    ControlService(sc(s), SERVICE_CONTROL_STOP, &ignore);
  }
  void fermerService(Poignee s) override { CloseServiceHandle(sc(s)); }
};

// The service process's state: built by the service main, reached by the
// handler through the registration's context, never destroyed while the
// dispatcher may still call in.
std::mutex verrouBranchements;
// Take verrouBranchements before calling. The object is never deleted, so no static destructor can
// remove it while a service thread still reads it.
ServicesDuRetrait& branchements() {
  static auto* b = new ServicesDuRetrait();
  return *b;
}

// The dispatcher calls this on its own thread, with the Service given at registration as context.
DWORD WINAPI gestionnaire(DWORD controle, DWORD evenement, void* donnees, void* contexte) {
  auto* s = static_cast<service::Service*>(contexte);
  if (!s) return service::kErreurNonImplemente;
  std::optional<std::uint32_t> session;
  // The data has this type only for a session change; for other controls the session stays empty.
  if (controle == SERVICE_CONTROL_SESSIONCHANGE && donnees)
    session = static_cast<const WTSSESSION_NOTIFICATION*>(donnees)->dwSessionId;
  return s->gestionnaire(controle, evenement, session);
}

// The order matters: the Service must exist before registration, since a control may arrive as
// soon as the handler is known, and the status handle must be stored before executer, or its
// reports would be dropped by rapporter.
void WINAPI corpsDuService(DWORD, LPWSTR*) {
  static PlateformeWindows* plateforme = new PlateformeWindows();
  ServicesDuRetrait retrait;
  {
    // Held for the copy only, so the long run of executer does not block brancherLeService.
    std::lock_guard<std::mutex> l(verrouBranchements);
    retrait = branchements();
  }
  // Lives for the process: the dispatcher thread may deliver a control
  // until the process ends.
  static service::Service* etat = new service::Service(*plateforme, std::move(retrait));
  plateforme->poignee = RegisterServiceCtrlHandlerExW(kNomService, gestionnaire, etat);
  // Without a status handle no state can be reported to the manager, so the service does not run.
  if (!plateforme->poignee) return;
  etat->executer();
}

}  // namespace

// corpsDuService copies these once when the service starts; a later call does not reach the
// running service.
void brancherLeService(ServicesDuRetrait services) {
  std::lock_guard<std::mutex> l(verrouBranchements);
  branchements() = std::move(services);
}

std::wstring cheminExecutable() {
  // GetModuleFileNameW fills the whole buffer when the path does not fit:
  // a larger one, up to the longest path the system has.
  for (DWORD taille = MAX_PATH; taille <= 32768; taille *= 2) {
    std::wstring tampon(taille, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, tampon.data(), taille);
    if (n == 0) return std::wstring();
    // The count leaves out the terminator, so a count equal to the size means a cut path. A path
    // of 300 characters fills the 260 buffer, then returns 300 in the one of 520 and is trimmed to
    // that length.
    if (n < taille) {
      tampon.resize(n);
      return tampon;
    }
  }
  return std::wstring();
}

bool installerService() {
  PlateformeWindows p;
  return service::installer(p);
}

bool retirerService() {
  PlateformeWindows p;
  return service::retirer(p);
}

// The call blocks while the service runs and corpsDuService works on another thread; true comes
// only after it has stopped.
bool executerCommeService() {
  // The table takes a writable name, so the constant is copied, terminator included.
  wchar_t nom[sizeof(kNomService) / sizeof(wchar_t)];
  std::copy(std::begin(kNomService), std::end(kNomService), nom);
  // The null entry marks the end of the table.
  SERVICE_TABLE_ENTRYW table[] = {{nom, corpsDuService}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) != FALSE;
}

}  // namespace agent

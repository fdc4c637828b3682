// The product itself under the system's own service control manager (wine's
// services.exe): orvane-agent.exe installs the service, runs as the service,
// starts itself as the worker in the console session, announces the PC to
// the native test relay, is relaunched when killed, stops through the stop
// event and is removed with the identity's erasure. The log lines are
// checked in the order they were written.
//
// Wine runs no winlogon.exe: a stand-in (essai_service.exe --winlogon)
// plays it, and its token is the one the worker gets. Wine's tokens are all
// the same user, never LocalSystem; so the worker cannot open the stop event
// that the service grants to LocalSystem alone (5, access denied) and the
// first stops are forced. For the stop through the event the test then
// makes the event itself, owned by LocalSystem as the service's rule wants,
// granting the worker's account what LocalSystem's token would have had.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <cwchar>
#include <vector>

#include "agent/securite_noyau.h"
#include "app/supervision_service.h"
#include "chemin_essai.h"
#include "dacl_windows.h"
#include "relai_test.h"
#include "support.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;

// Runs a program to its end (at most 90 s); its exit code, or -1.
int executer(const std::wstring& application, const std::wstring& arguments) {
  std::wstring ligne = L"\"" + application + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), ligne.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 90000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

std::wstring sc() {
  wchar_t d[MAX_PATH] = {};
  GetSystemDirectoryW(d, MAX_PATH);
  return std::wstring(d) + L"\\sc.exe";
}

// %ProgramData% as the service and its worker get it: the environment the
// system builds for an account (wine's is C:\users\Public).
fs::path programData() {
  HANDLE jeton = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &jeton)) return {};
  void* bloc = nullptr;
  fs::path r;
  if (CreateEnvironmentBlock(&bloc, jeton, FALSE)) {
    for (const wchar_t* v = static_cast<const wchar_t*>(bloc); *v; v += wcslen(v) + 1)
      if (_wcsnicmp(v, L"ProgramData=", 12) == 0) r = v + 12;
    DestroyEnvironmentBlock(bloc);
  }
  CloseHandle(jeton);
  return r;
}

bool ouvertureDeSessionPresente() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  bool trouve = false;
  for (BOOL ok = Process32FirstW(snap, &pe); ok && !trouve; ok = Process32NextW(snap, &pe))
    trouve = agent::service::estOuvertureDeSession(pe.szExeFile);
  CloseHandle(snap);
  return trouve;
}

// The relay token as the companion program writes it: DPAPI, base64.
std::string jetonProtege(const std::string& jeton) {
  DATA_BLOB clair{static_cast<DWORD>(jeton.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(jeton.data()))};
  DATA_BLOB protege{};
  if (!CryptProtectData(&clair, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &protege))
    return std::string();
  DWORD n = 0;
  CryptBinaryToStringA(protege.pbData, protege.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                       nullptr, &n);
  std::string texte(n, '\0');
  CryptBinaryToStringA(protege.pbData, protege.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                       texte.data(), &n);
  texte.resize(n);
  LocalFree(protege.pbData);
  return texte;
}

class ServiceScm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relai.pret()) << "scripts/wine-with-relay.sh starts the relay";
    // The service and its worker take the machine's environment: the data
    // folder is the prefix's own, and so is what the installer secures.
    donnees_ = programData() / "Orvane";
    ASSERT_FALSE(donnees_.parent_path().empty());
    programDataDuTest_.emplace("ProgramData", donnees_.parent_path().string());
    gestionnaire_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(gestionnaire_, nullptr);
    effacerLeService();
    effacerDonnees();

    // The product in an install folder of its own, which only this
    // administrator's account and the system may write in.
    fs::create_directories(dossier_ / "Orvane");
    exe_ = dossier_ / "Orvane" / "orvane-agent.exe";
    ASSERT_TRUE(fs::copy_file(test::cheminAgent(), exe_)) << test::cheminAgent();

    if (!ouvertureDeSessionPresente()) {
      const fs::path winlogon = dossier_ / "winlogon.exe";
      ASSERT_TRUE(fs::copy_file(test::cheminEssaiService(), winlogon));
      std::wstring ligne = L"\"" + winlogon.wstring() + L"\" --winlogon";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      ASSERT_TRUE(CreateProcessW(winlogon.c_str(), ligne.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
      CloseHandle(pi.hThread);
      winlogon_ = pi.hProcess;
    }
  }

  void TearDown() override {
    effacerLeService();
    if (gestionnaire_) CloseServiceHandle(gestionnaire_);
    if (winlogon_) {
      TerminateProcess(winlogon_, 0);
      WaitForSingleObject(winlogon_, 5000);
      CloseHandle(winlogon_);
    }
    if (evenement_) CloseHandle(evenement_);
    if (HasFailure()) std::cout << "agent.log:\n" << journal() << "\n";
    effacerDonnees();
  }

  // No service left behind, whatever the test did.
  void effacerLeService() {
    if (!gestionnaire_) return;
    SC_HANDLE s = OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_ALL_ACCESS);
    if (!s) return;
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    DeleteService(s);
    for (int i = 0; i < 150 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i)
      Sleep(100);
    CloseServiceHandle(s);
  }
  void effacerDonnees() {
    std::error_code ec;
    fs::remove_all(donnees_, ec);
    for (int n = 1; n < 10; ++n) fs::remove_all(fs::path(donnees_.wstring() + L".ecarte-" + std::to_wstring(n)), ec);
  }

  int role(const wchar_t* r) { return executer(exe_.wstring(), r); }
  std::string journal() const {
    std::error_code ec;
    return fs::exists(donnees_ / "agent.log", ec) ? test::lireFichier(donnees_ / "agent.log")
                                                  : std::string();
  }
  // Waits (at most `secondes`) until `motif` appears `n` times in the log.
  bool attendreLigne(const std::string& motif, int n = 1, int secondes = 30) const {
    for (int i = 0; i < secondes * 10; ++i) {
      if (test::occurrences(journal(), motif) >= n) return true;
      Sleep(100);
    }
    return false;
  }
  // Every motif found, each after the previous one.
  ::testing::AssertionResult dansLOrdre(const std::vector<std::string>& motifs) const {
    const std::string j = journal();
    std::size_t depuis = 0;
    for (const std::string& m : motifs) {
      const std::size_t i = j.find(m, depuis);
      if (i == std::string::npos) return ::testing::AssertionFailure() << "missing, in order: " << m;
      depuis = i + m.size();
    }
    return ::testing::AssertionSuccess();
  }
  // The pid of the last worker the service started.
  DWORD dernierOuvrier() const {
    const std::string j = journal();
    const auto p = j.rfind("service: ouvrier lance dans la session ");
    if (p == std::string::npos) return 0;
    const auto q = j.find("(pid ", p);
    return q == std::string::npos ? 0 : std::stoul(j.substr(q + 5));
  }
  DWORD etat(SERVICE_STATUS* st = nullptr) {
    SC_HANDLE s = OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_QUERY_STATUS);
    if (!s) return 0;
    SERVICE_STATUS x{};
    const BOOL ok = QueryServiceStatus(s, &x);
    CloseServiceHandle(s);
    if (st) *st = x;
    return ok ? x.dwCurrentState : 0;
  }
  bool attendreEtat(DWORD voulu, SERVICE_STATUS* st = nullptr) {
    for (int i = 0; i < 200; ++i) {
      if (etat(st) == voulu) return true;
      Sleep(100);
    }
    return false;
  }

  test::RelaiDeTest relai;
  test::DossierTemporaire dossier_;
  test::DossierLocalTemporaire local_;  // the service's account is this one under wine
  std::optional<test::VariableEnvironnement> programDataDuTest_;
  fs::path exe_, donnees_;
  HANDLE winlogon_ = nullptr;
  HANDLE evenement_ = nullptr;
  SC_HANDLE gestionnaire_ = nullptr;
};

TEST_F(ServiceScm, TheProductInstallsRunsItsWorkerStopsAndIsRemoved) {
  std::cout << "stand-in winlogon.exe: " << (winlogon_ ? "started" : "not needed") << "\n";
  // What the companion program would have written, before the install.
  fs::create_directories(donnees_);
  test::ecrireFichier(donnees_ / "relay.conf", "host=127.0.0.1\r\nport=" + std::to_string(relai.port) +
                                                  "\r\ntoken_protege=" + jetonProtege(relai.jeton) +
                                                  "\r\n");
  test::ecrireFichier(donnees_ / "relay-empreinte.conf", "empreinte=" + relai.pin + "\r\n");

  // --installer-service secures the data folder, creates the service and starts it.
  ASSERT_EQ(role(L"--installer-service"), 0) << journal();
  {
    SC_HANDLE s = OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_QUERY_CONFIG);
    ASSERT_NE(s, nullptr);
    DWORD n = 0;
    QueryServiceConfigW(s, nullptr, 0, &n);
    std::vector<unsigned char> tampon(n + 16);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(tampon.data());
    ASSERT_TRUE(QueryServiceConfigW(s, c, static_cast<DWORD>(tampon.size()), &n));
    EXPECT_EQ(std::wstring(c->lpBinaryPathName), L"\"" + exe_.wstring() + L"\" --service");
    EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(std::wstring(c->lpServiceStartName), L"LocalSystem");
    EXPECT_EQ(std::wstring(c->lpDisplayName), L"Orvane");
    CloseServiceHandle(s);
  }
  ASSERT_TRUE(attendreEtat(SERVICE_RUNNING));
  // The worker comes up, reads relay.conf and announces the PC, pinned.
  ASSERT_TRUE(attendreLigne("agent: demarrage 3.312.0")) << journal();
  const std::string annonce = relai.attendre("/directory/agent", 1, 60000);
  EXPECT_NE(annonce.find("\"X-Control-Token\": \"" + relai.jeton + "\""), std::string::npos) << annonce;
  ASSERT_TRUE(attendreLigne("ouvrier: demande d'arret du service introuvable (5)")) << journal();
  // The service may say it runs before the installer says it started it.
  EXPECT_EQ(test::occurrences(journal(), "service: enregistre et demarre"), 1);
  EXPECT_TRUE(dansLOrdre({
      "donnees: dossier " + donnees_.string(),
      "service: === demarre ===",
      "service: ouvrier lance dans la session ",
      "=== ouvrier de service, session ",
      "=== orvane-agent starting ===",
      "agent: demarrage 3.312.0",
      "directory: relai 127.0.0.1:" + std::to_string(relai.port),
  }));
  EXPECT_EQ(test::occurrences(journal(), "donnees: dossier "), 1) << journal();
  EXPECT_TRUE(fs::exists(local_.orvane() / "agent-identity.bin"));

  // A second install updates the running service.
  ASSERT_EQ(role(L"--installer-service"), 0) << journal();
  EXPECT_EQ(test::occurrences(journal(), "service: deja present, configuration mise a jour"), 1);
  EXPECT_EQ(etat(), static_cast<DWORD>(SERVICE_RUNNING));

  // A worker killed from outside is replaced at the next step (5 s).
  {
    const DWORD pid = dernierOuvrier();
    HANDLE w = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(w, nullptr) << pid;
    TerminateProcess(w, 7);
    WaitForSingleObject(w, 5000);
    CloseHandle(w);
    ASSERT_TRUE(attendreLigne("service: ouvrier sorti de lui-meme, code 7", 1, 15)) << journal();
    ASSERT_TRUE(attendreLigne("agent: demarrage 3.312.0", 2)) << journal();
    EXPECT_NE(dernierOuvrier(), pid);
  }

  // sc stop: the worker, unable to open the event, is stopped by force.
  ASSERT_EQ(executer(sc(), L"stop OrvaneAgent"), 0);
  SERVICE_STATUS st{};
  ASSERT_TRUE(attendreEtat(SERVICE_STOPPED, &st)) << journal();
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_TRUE(dansLOrdre({"service: ouvrier sorti de lui-meme, code 7",
                          "service: ouvrier arrete \xe2\x80\x94 service arrete, impose apres 3 s",
                          "service: === arrete ==="}));

  // The stop event as the service makes it, owned by LocalSystem, with what
  // LocalSystem is granted granted to wine's one account, which both the
  // service and the worker run under.
  {
    const std::string compte = *agent::compteDuProcessus();
    const std::string sddl = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;" + compte + ")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    evenement_ = CreateEventW(&sa, TRUE, FALSE, agent::kEvenementArretOuvrier);
    LocalFree(sd);
    ASSERT_NE(evenement_, nullptr);
    ASSERT_EQ(agent::proprietaireDuNoyau(evenement_), std::optional<std::string>("S-1-5-18"));
  }
  const int introuvables = test::occurrences(journal(), "ouvrier: demande d'arret du service introuvable");
  ASSERT_EQ(executer(sc(), L"start OrvaneAgent"), 0);
  ASSERT_TRUE(attendreEtat(SERVICE_RUNNING));
  ASSERT_TRUE(attendreLigne("agent: demarrage 3.312.0", 3)) << journal();
  const DWORD pid = dernierOuvrier();
  HANDLE ouvrier = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(ouvrier, nullptr) << pid;
  Sleep(2000);  // the worker reaches its wait on the event
  EXPECT_EQ(test::occurrences(journal(), "ouvrier: demande d'arret du service introuvable"), introuvables);

  // sc stop: the worker ends through the event, with its banner and 0.
  ASSERT_EQ(executer(sc(), L"stop OrvaneAgent"), 0);
  ASSERT_TRUE(attendreEtat(SERVICE_STOPPED, &st)) << journal();
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  ASSERT_EQ(WaitForSingleObject(ouvrier, 10000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(ouvrier, &code);
  CloseHandle(ouvrier);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(test::occurrences(journal(), "service: demande d'arret de l'ouvrier"), 0);
  EXPECT_TRUE(dansLOrdre({"service: === demarre ===", "=== orvane-agent arret ===",
                          "service: ouvrier arrete \xe2\x80\x94 service arrete, demande",
                          "service: === arrete ==="}));

  // --retirer-service: started, marked, stopped; the identity is erased.
  ASSERT_EQ(role(L"--retirer-service"), 0) << journal();
  EXPECT_TRUE(attendreLigne("service: retrait \xe2\x80\x94 identite du poste effacee")) << journal();
  EXPECT_FALSE(fs::exists(local_.orvane() / "agent-identity.bin"));
  EXPECT_EQ(OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // No service: removal is a success without a line.
  const std::string avant = journal();
  EXPECT_EQ(role(L"--retirer-service"), 0);
  EXPECT_EQ(journal(), avant);
}

TEST_F(ServiceScm, AProgramInAFolderAnyoneMayWriteInIsNotInstalled) {
  // Wine gives every file to its one account and tells the write bits of the
  // others as Everyone's: a folder open to all is one a user could plant in.
  const fs::path ouvert = dossier_ / "ouvert";
  fs::create_directories(ouvert);
  const fs::path exe = ouvert / "orvane-agent.exe";
  ASSERT_TRUE(fs::copy_file(test::cheminAgent(), exe));
  {
    const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + *agent::compteDuProcessus() +
                             ")(A;OICI;FA;;;WD)";
    EXPECT_EQ(test::poserDacl(ouvert, std::wstring(sddl.begin(), sddl.end())),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_EQ(executer(exe.wstring(), L"--installer-service"), 1);
  EXPECT_EQ(OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_TRUE(dansLOrdre({"service: installation refusee, executable modifiable par un autre compte "
                          "que SYSTEM et Administrateurs : " + ouvert.string() +
                          " : ecriture permise a "}))
      << journal();
}

}  // namespace

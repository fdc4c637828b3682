// The service under the system's own service control manager (wine's
// services.exe): installation, update, start and stop with sc.exe, the
// worker's start, death and stop, the deletion mark (1072) and the removal
// with the identity's erasure. The stand-in entry point essai_service.exe is
// copied into a folder of the test's own, with a stand-in winlogon.exe.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/journal_demarrage.h"
#include "app/supervision_service.h"
#include "chemin_essai.h"
#include "support.h"
#include "trust/identity.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;

// Runs a program to its end (at most 60 s); its exit code, or -1.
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
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

std::wstring sc() {
  wchar_t d[MAX_PATH] = {};
  GetSystemDirectoryW(d, MAX_PATH);
  return std::wstring(d) + L"\\sc.exe";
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

class ServiceScm : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dossier_ / "essai_service.exe";
    ASSERT_TRUE(fs::copy_file(test::cheminEssaiService(), exe_)) << test::cheminEssaiService();
    std::ofstream(dossier_ / "essai_service.env")
        << "ProgramData=" << (dossier_ / "data").string() << "\r\n";
    fs::create_directories(dossier_ / "data");
    journal_ = dossier_ / "data" / "Orvane" / "agent.log";
    // Wine runs no winlogon.exe: a copy of the stand-in under that name plays
    // it, in this session.
    if (!ouvertureDeSessionPresente()) {
      const fs::path winlogon = dossier_ / "winlogon.exe";
      ASSERT_TRUE(fs::copy_file(exe_, winlogon));
      std::wstring ligne = L"\"" + winlogon.wstring() + L"\" --winlogon";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      ASSERT_TRUE(CreateProcessW(winlogon.c_str(), ligne.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
      CloseHandle(pi.hThread);
      winlogon_ = pi.hProcess;
    }
    gestionnaire_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(gestionnaire_, nullptr);
    effacerLeService();
  }

  void TearDown() override {
    effacerLeService();
    if (gestionnaire_) CloseServiceHandle(gestionnaire_);
    if (winlogon_) {
      TerminateProcess(winlogon_, 0);
      WaitForSingleObject(winlogon_, 5000);
      CloseHandle(winlogon_);
    }
  }

  // No service left behind, whatever the test did.
  void effacerLeService() {
    SC_HANDLE s = OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_ALL_ACCESS);
    if (!s) return;
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    DeleteService(s);
    for (int i = 0; i < 100 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i)
      Sleep(100);
    CloseServiceHandle(s);
  }

  int role(const wchar_t* r) { return executer(exe_.wstring(), r); }
  std::string journal() const { return test::lireFichier(journal_); }
  int occurrences(const std::string& motif) const {
    const std::string j = journal();
    int n = 0;
    for (auto i = j.find(motif); i != std::string::npos; i = j.find(motif, i + motif.size())) ++n;
    return n;
  }
  // Waits (at most `secondes`) until `motif` appears `n` times in the log.
  bool attendreLigne(const std::string& motif, int n = 1, int secondes = 15) const {
    for (int i = 0; i < secondes * 10; ++i) {
      if (occurrences(motif) >= n) return true;
      Sleep(100);
    }
    return false;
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
    for (int i = 0; i < 150; ++i) {
      if (etat(st) == voulu) return true;
      Sleep(100);
    }
    return false;
  }
  journal_demarrage::Verdict verdict() const {
    const std::string t = journal();
    return journal_demarrage::constat(t.data(), t.size(), true,
                                      journal_demarrage::maintenantLocal(), 1000000000)
        .verdict;
  }

  test::DossierTemporaire dossier_;
  test::DossierLocalTemporaire local_;  // the service sees it too: same account
  fs::path exe_, journal_;
  HANDLE winlogon_ = nullptr;
  SC_HANDLE gestionnaire_ = nullptr;
};

TEST_F(ServiceScm, InstallRunSuperviseStopMarkAndRemove) {
  std::cout << "stand-in winlogon.exe: " << (winlogon_ ? "started" : "not needed") << "\n";

  // --installer-service creates the service and starts it.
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
    EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(std::wstring(c->lpServiceStartName), L"LocalSystem");
    EXPECT_EQ(std::wstring(c->lpDisplayName), L"Orvane");
    CloseServiceHandle(s);
  }
  // The installer's own line is not looked for here: an ordinary process
  // never creates the data folder (the service does, once it runs), so the
  // first install logs into its own folder.
  ASSERT_TRUE(attendreEtat(SERVICE_RUNNING));
  ASSERT_TRUE(attendreLigne("service: ouvrier lance dans la session ")) << journal();
  ASSERT_TRUE(attendreLigne("ouvrier d'essai: en marche")) << journal();

  // A second install updates the running service.
  ASSERT_EQ(role(L"--installer-service"), 0) << journal();
  EXPECT_EQ(occurrences("service: deja present, configuration mise a jour"), 1);
  EXPECT_EQ(etat(), static_cast<DWORD>(SERVICE_RUNNING));

  // A worker killed from outside is replaced at the next step (5 s).
  {
    const std::string j = journal();
    const auto p = j.rfind("(pid ");
    ASSERT_NE(p, std::string::npos);
    const DWORD pid = std::stoul(j.substr(p + 5));
    HANDLE w = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(w, nullptr) << pid;
    TerminateProcess(w, 7);
    WaitForSingleObject(w, 5000);
    CloseHandle(w);
    ASSERT_TRUE(attendreLigne("service: ouvrier sorti de lui-meme, code 7", 1, 10)) << journal();
    ASSERT_TRUE(attendreLigne("ouvrier d'essai: en marche", 2)) << journal();
  }

  // sc stop: the worker is stopped, the service reports stopped with 0.
  // Wine's tokens are never LocalSystem, so the worker cannot open the stop
  // event granted to LocalSystem alone: the stop is the forced one.
  ASSERT_EQ(executer(sc(), L"stop OrvaneAgent"), 0);
  SERVICE_STATUS st{};
  ASSERT_TRUE(attendreEtat(SERVICE_STOPPED, &st)) << journal();
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(occurrences("service: ouvrier arrete — service arrete, "), 1) << journal();
  EXPECT_EQ(occurrences("service: === arrete ==="), 1);
  EXPECT_EQ(verdict(), journal_demarrage::Verdict::arretAnnonce);

  // sc start: running again, with a new worker.
  ASSERT_EQ(executer(sc(), L"start OrvaneAgent"), 0);
  ASSERT_TRUE(attendreEtat(SERVICE_RUNNING));
  ASSERT_TRUE(attendreLigne("ouvrier d'essai: en marche", 3)) << journal();

  // Marked for deletion while it runs: a reinstall fails (exit 1), with
  // the error in the log; the stop then sees the mark and erases the
  // identity.
  agent::Identity::load_or_create();
  ASSERT_TRUE(fs::exists(local_.orvane() / "agent-identity.bin"));
  {
    SC_HANDLE s = OpenServiceW(gestionnaire_, agent::kNomService, DELETE);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
  }
  EXPECT_EQ(role(L"--installer-service"), 1);
  EXPECT_EQ(occurrences("(1072)"), 1) << journal();
  ASSERT_EQ(executer(sc(), L"stop OrvaneAgent"), 0);
  ASSERT_TRUE(attendreLigne("service: retrait — identite du poste effacee")) << journal();
  EXPECT_EQ(occurrences("service: retrait — declaration au relai sans telephone"), 1);
  EXPECT_FALSE(fs::exists(local_.orvane() / "agent-identity.bin"));
  EXPECT_EQ(verdict(), journal_demarrage::Verdict::arretAnnonce);
  for (int i = 0; i < 100 && etat() != 0; ++i) Sleep(100);
  EXPECT_EQ(etat(), 0u);  // gone

  // Installed again, then --retirer-service: stopped, deleted, erased.
  ASSERT_EQ(role(L"--installer-service"), 0) << journal();
  ASSERT_TRUE(attendreEtat(SERVICE_RUNNING));
  agent::Identity::load_or_create();
  EXPECT_EQ(role(L"--retirer-service"), 0) << journal();
  EXPECT_EQ(occurrences("service: retrait — identite du poste effacee"), 2) << journal();
  EXPECT_FALSE(fs::exists(local_.orvane() / "agent-identity.bin"));
  EXPECT_EQ(OpenServiceW(gestionnaire_, agent::kNomService, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // No service: removal is a success without a line.
  const std::string avant = journal();
  EXPECT_EQ(role(L"--retirer-service"), 0);
  EXPECT_EQ(journal(), avant);
}

}  // namespace

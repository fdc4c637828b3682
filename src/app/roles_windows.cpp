/*
 * Gives the start-up its Windows means: a named mutex as the session's singleton, the service's
 * stop event, and the splitting of the command line. creerVerrou keeps the mutex handle that
 * proprietaireDuVerrou then inspects and lacherVerrou closes; ouvrirArret does the same for the
 * event, and must succeed before attendreArret waits on it. A null handle means closed.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include <filesystem>

#include "agent/dossier_donnees.h"
#include "agent/securite_noyau.h"
#include "app/roles.h"
#include "app/roles_windows.h"
#include "app/service.h"
#include "app/supervision_service.h"

namespace roles {

namespace {

class SystemeWindows final : public SystemeCommun {
 public:
  std::uint32_t idSession() override {
    DWORD id = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &id)) id = 0;
    return id;
  }

  std::optional<std::string> compteDuProcessus() override { return agent::compteDuProcessus(); }

  CreationVerrou creerVerrou(std::uint32_t session, const std::string& compte) override {
    wchar_t nom[64];
    // The Global namespace is common to all sessions, so the number keeps the singletons apart:
    // session 2 gives Global\OrvaneAgentSingleton-2.
    std::swprintf(nom, 64, L"Global\\OrvaneAgentSingleton-%lu", static_cast<unsigned long>(session));
    void* descripteur = agent::descripteurDeMonObjet(compte);
    if (descripteur == nullptr) return {IssueVerrou::sansDescripteur, 0};
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = descripteur;
    sa.bInheritHandle = FALSE;
    HANDLE h = CreateMutexW(&sa, TRUE, nom);
    // Read before LocalFree can overwrite it, and on success too: only ERROR_ALREADY_EXISTS tells
    // an opened mutex from a new one. For an opened one the request for initial ownership is
    // ignored.
    const DWORD erreur = GetLastError();
    LocalFree(descripteur);
    if (h != nullptr) {
      verrou_ = h;
      return {erreur == ERROR_ALREADY_EXISTS ? IssueVerrou::existant : IssueVerrou::pris, 0};
    }
    if (erreur == ERROR_ACCESS_DENIED) return {IssueVerrou::refuse, erreur};
    return {IssueVerrou::echec, erreur};
  }

  std::optional<std::string> proprietaireDuVerrou() override {
    if (verrou_ == nullptr) return std::nullopt;
    return agent::proprietaireDuNoyau(verrou_);
  }

  void lacherVerrou() override {
    if (verrou_ != nullptr) CloseHandle(verrou_);
    verrou_ = nullptr;
  }

  bool ouvrirArret(std::uint32_t& erreur) override {
    // Without EVENT_MODIFY_STATE this handle can neither set nor reset the event.
    arret_ = OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, agent::kEvenementArretOuvrier);
    if (arret_ == nullptr) {
      erreur = GetLastError();
      return false;
    }
    return true;
  }
  std::optional<std::string> proprietaireArret() override {
    if (arret_ == nullptr) return std::nullopt;
    return agent::proprietaireDuNoyau(arret_);
  }
  void fermerArret() override {
    if (arret_ != nullptr) CloseHandle(arret_);
    arret_ = nullptr;
  }
  bool attendreArret(std::uint32_t& erreur) override {
    const DWORD r = WaitForSingleObject(arret_, INFINITE);
    if (r == WAIT_OBJECT_0) return true;
    // Only WAIT_FAILED sets the last error; another unexpected result is passed on as its own
    // code.
    erreur = r == WAIT_FAILED ? GetLastError() : r;
    return false;
  }

  std::string refusDeLExecutable() override {
    const std::wstring chemin = agent::cheminExecutable();
    if (chemin.empty()) return "chemin de l'executable illisible";
    return agent::refusDeLExecutable(std::filesystem::path(chemin));
  }

  void dormirPourToujours() override {
    for (;;) Sleep(INFINITE);
  }
  // Ends the process without running its exit handlers or static destructors.
  void terminer() override { TerminateProcess(GetCurrentProcess(), 0); }

 private:
  HANDLE verrou_ = nullptr;
  HANDLE arret_ = nullptr;
};

}  // namespace

// A line holding only the program name gives an empty list, which is not the same as nothing, the
// sign of a failed split.
std::optional<std::vector<std::u16string>> argumentsApresLeProgramme(const wchar_t* ligne) {
  int n = 0;
  LPWSTR* arguments = CommandLineToArgvW(ligne, &n);
  if (arguments == nullptr) return std::nullopt;
  std::vector<std::u16string> apres;
  // wchar_t has 16 bits on Windows, so the units are copied unchanged. The copies must be made
  // before LocalFree, which releases the array and its strings as one block.
  for (int i = 1; i < n; ++i) apres.emplace_back(reinterpret_cast<const char16_t*>(arguments[i]));
  LocalFree(arguments);
  return apres;
}

std::unique_ptr<Systeme> systemeDuProcessus() { return std::make_unique<SystemeWindows>(); }

}  // namespace roles

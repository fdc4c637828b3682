// A stand-in for the product's entry point, for the service test under
// wine's service control manager: the same executable installs and removes
// the service, runs as the service (wired to the real identity, pairing file
// and relay notices), as its worker, and as a stand-in winlogon.exe.
//
// A file "essai_service.env" beside the executable (NAME=VALUE lines) is
// applied to the environment first, so the service and its worker, which
// the service control manager starts with its own environment, log into the
// test's folder.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/journal_agent.h"
#include "app/service.h"
#include "network/depart.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"

namespace {

std::wstring dossierDeLExecutable() {
  const std::wstring chemin = agent::cheminExecutable();
  return chemin.substr(0, chemin.find_last_of(L'\\') + 1);
}

void appliquerEnvironnement() {
  std::ifstream f(std::filesystem::path(dossierDeLExecutable() + L"essai_service.env"));
  for (std::string ligne; std::getline(f, ligne);) {
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    const auto egal = ligne.find('=');
    if (egal == std::string::npos) continue;
    SetEnvironmentVariableA(ligne.substr(0, egal).c_str(), ligne.substr(egal + 1).c_str());
  }
}

bool variable(const char* nom) {
  char v[8] = {};
  return GetEnvironmentVariableA(nom, v, sizeof v) > 0 && v[0] == '1';
}

// The worker's side: wait for the stop request, then end.
int ouvrier() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  agentLog("ouvrier d'essai: en marche (session %lu)", static_cast<unsigned long>(session));
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, agent::kEvenementArretOuvrier);
  if (!e) agentLog("ouvrier d'essai: demande d'arret introuvable (%lu)", GetLastError());
  if (!e || variable("ORVANE_ESSAI_SOURD")) Sleep(INFINITE);
  WaitForSingleObject(e, INFINITE);
  agentLog("ouvrier d'essai: fin sur demande");
  return 0;
}

}  // namespace

int main() {
  // Planted as schtasks.exe by the watchdog test: it must never be the one
  // that runs, so it leaves a mark beside itself when it does.
  const std::wstring moi = agent::cheminExecutable();
  if (moi.size() >= 12 && _wcsicmp(moi.c_str() + moi.size() - 12, L"schtasks.exe") == 0) {
    std::ofstream(std::filesystem::path(dossierDeLExecutable() + L"schtasks-plante.txt")) << "lance";
    return 0;
  }
  appliquerEnvironnement();
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  const std::wstring role = argv && n > 1 ? argv[1] : L"";
  if (role == L"--installer-service") return agent::installerService() ? 0 : 1;
  if (role == L"--retirer-service") return agent::retirerService() ? 0 : 1;
  if (role == L"--session") return ouvrier();
  if (role == L"--winlogon") {
    Sleep(INFINITE);
    return 0;
  }
  if (role == L"--service") {
    agent::ServicesDuRetrait r;
    r.annoncerDepart = [] { return agent::annoncerDepart(); };
    r.declarerDepart = [](const std::vector<std::string>& t, int& s) {
      return agent::declarerDepartDuPoste(t, s);
    };
    r.empreintesDesTelephones = [] { return agent::PairingStore::empreintesDuFichier(); };
    r.effacerIdentite = [] { return agent::Identity::effacer(); };
    r.effacerTelephones = [] { return agent::PairingStore::effacerFichier(); };
    r.dossierIdentite = [] { return agent::Identity::dossier(); };
    agent::brancherLeService(std::move(r));
    if (agent::executerCommeService()) return 0;
    agentLog("service: lancement hors gestionnaire — mode ordinaire");
    return 3;
  }
  return 2;
}

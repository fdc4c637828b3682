// The product's entry point: crash net, DPI awareness, then the role that the
// command line asks for.
#include <windows.h>

#include <cstdlib>

#include "agent/plantage.h"
#include "app/roles.h"
#include "app/roles_windows.h"
#include "app/service.h"
#include "network/depart.h"
#include "session/heartbeat_server.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"

namespace {

// The service's roles, with what the service needs of the trust and
// reachability subsystems at shutdown and removal.
roles::RolesDuService rolesDuService() {
  roles::RolesDuService roles;
  roles.installer = agent::installerService;
  roles.retirer = agent::retirerService;
  roles.executerCommeService = [] {
    agent::ServicesDuRetrait r;
    r.annoncerDepart = [] { return agent::annoncerDepart(); };
    r.declarerDepart = [](const std::vector<std::string>& telephones, int& statut) {
      return agent::declarerDepartDuPoste(telephones, statut);
    };
    r.empreintesDesTelephones = [] { return agent::PairingStore::empreintesDuFichier(); };
    r.effacerIdentite = [] { return agent::Identity::effacer(); };
    r.effacerTelephones = [] { return agent::PairingStore::effacerFichier(); };
    r.dossierIdentite = [] { return agent::Identity::dossier(); };
    agent::brancherLeService(std::move(r));
    return agent::executerCommeService();
  };
  return roles;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  plantage::poserFilet(kVersionAgent);
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const roles::Decoupage decouper = [] { return roles::argumentsApresLeProgramme(GetCommandLineW()); };
  const auto systeme = roles::systemeDuProcessus();
  const auto ensemble = roles::ensembleDuProcessus(
      roles::optionsDuRole(roles::choisirRole(decouper), std::getenv("ORVANE_PORT_API_LOCALE"),
                           std::getenv("ORVANE_PORT_COMMANDES")));
  return roles::lancer(decouper, rolesDuService(), *systeme, *ensemble);
}

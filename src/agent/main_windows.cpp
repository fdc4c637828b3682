// The product's entry point: crash net, DPI awareness, then the role that the
// command line asks for.
#include <windows.h>

#include <cstdlib>

#include "agent/plantage.h"
#include "agent/roles.h"
#include "agent/roles_windows.h"
#include "session/heartbeat_server.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  plantage::poserFilet(kVersionAgent);
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const auto systeme = roles::systemeDuProcessus();
  const auto ensemble =
      roles::ensembleDuProcessus(roles::optionsDeLEnvironnement(std::getenv("ORVANE_PORT_API_LOCALE")));
  const roles::Decoupage decouper = [] { return roles::argumentsApresLeProgramme(GetCommandLineW()); };
  return roles::lancer(decouper, roles::RolesDuService{}, *systeme, *ensemble);
}

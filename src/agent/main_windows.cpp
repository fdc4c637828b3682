// The product's entry point: crash net, DPI awareness, then the role that the
// command line asks for.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "agent/plantage.h"
#include "agent/roles.h"
#include "session/heartbeat_server.h"

namespace {

std::optional<std::vector<std::u16string>> argumentsDuProcessus() {
  int n = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &n);
  if (arguments == nullptr) return std::nullopt;
  std::vector<std::u16string> apres;
  for (int i = 1; i < n; ++i) {
    apres.emplace_back(reinterpret_cast<const char16_t*>(arguments[i]));
  }
  LocalFree(arguments);
  return apres;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  plantage::poserFilet(kVersionAgent);
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const auto systeme = roles::systemeDuProcessus();
  const auto ensemble =
      roles::ensembleDuProcessus(roles::optionsDeLEnvironnement(std::getenv("ORVANE_PORT_API_LOCALE")));
  return roles::lancer(argumentsDuProcessus, roles::RolesDuService{}, *systeme, *ensemble);
}

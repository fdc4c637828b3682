// The development agent: the product's start-up over the Linux stand-ins.
// It is for development and tests, never shipped.
#include <cstdlib>
#include <system_error>

#include "agent/dossier_donnees.h"
#include "agent/plantage.h"
#include "agent/relay_config.h"
#include "agent/roles.h"
#include "session/heartbeat_server.h"

int main(int argc, char** argv) {
  plantage::poserFilet(kVersionAgent);
  // Arguments are compared byte for byte, as the product compares UTF-16 units.
  std::vector<std::u16string> apres;
  for (int i = 1; i < argc; ++i) {
    std::u16string a;
    for (const char* c = argv[i]; *c != '\0'; ++c) a.push_back(static_cast<unsigned char>(*c));
    apres.push_back(std::move(a));
  }
  const roles::Decoupage decouper = [&apres] { return std::optional(apres); };

  // The singleton's lock file lives in the data folder, which a fresh
  // development machine does not have yet.
  agent::creerDossierDonnees(agent::detail::cheminVoisin("x").parent_path());

  const auto systeme = roles::systemeDuProcessus();
  const auto ensemble =
      roles::ensembleDuProcessus(roles::optionsDeLEnvironnement(std::getenv("ORVANE_PORT_API_LOCALE")));
  return roles::lancer(decouper, roles::RolesDuService{}, *systeme, *ensemble);
}

// The development agent: the product's start-up over the Linux stand-ins.
// It is for development and tests, never shipped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "agent/dossier_donnees.h"
#include "agent/plantage.h"
#include "agent/relay_config.h"
#include "agent/roles.h"
#include "input/poste_simule_linux.h"
#include "port/horloge.h"
#include "session/heartbeat_server.h"

namespace {

// The sessions' clock, which a system test may move forward: the steady
// clock plus an offset in milliseconds written in the file that
// ORVANE_DECALAGE_HORLOGE names (one signed decimal number, re-read every
// 200 ms). A test makes a minute pass this way without waiting for it.
class HorlogeDecalee final : public port::Horloge {
 public:
  port::Instant maintenant() const override {
    return port::horlogeSysteme().maintenant() + std::chrono::milliseconds(decalageMs.load());
  }
  std::atomic<long long> decalageMs{0};
};

void suivreLeDecalage(const std::string& fichier, HorlogeDecalee& horloge) {
  for (;;) {
    std::ifstream f(fichier);
    long long v = 0;
    // Unreadable, empty or partly written: the offset stays as it was.
    if (f >> v && v >= 0 && v <= 365LL * 24 * 3600 * 1000) horloge.decalageMs.store(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The recording input sink's events, one line each as it records them, in
// the file that ORVANE_JOURNAL_ENTREES names: what a system test compares
// with the keys and pointer moves its phone sent.
void ecrireLesEntrees(const char* chemin) {
  static std::FILE* f = std::fopen(chemin, "ae");
  if (f == nullptr) return;
  entree::simulation::poste().temoin = [](const entree::simulation::Evenement& ev) {
    std::fprintf(f, "%s%s\n", ev.texte().c_str(), ev.refuse ? " refuse" : "");
    std::fflush(f);
  };
}

}  // namespace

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

  auto options = roles::optionsDeLEnvironnement(std::getenv("ORVANE_PORT_API_LOCALE"),
                                                std::getenv("ORVANE_PORT_COMMANDES"));
  static HorlogeDecalee horloge;
  if (const char* f = std::getenv("ORVANE_DECALAGE_HORLOGE"); f && *f) {
    options.horloge = &horloge;
    std::thread(suivreLeDecalage, std::string(f), std::ref(horloge)).detach();
  }
  if (const char* f = std::getenv("ORVANE_JOURNAL_ENTREES"); f && *f) ecrireLesEntrees(f);
  const auto systeme = roles::systemeDuProcessus();
  const auto ensemble = roles::ensembleDuProcessus(options);
  return roles::lancer(decouper, roles::RolesDuService{}, *systeme, *ensemble);
}

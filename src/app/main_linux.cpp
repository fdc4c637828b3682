// The development agent: the product's start-up over the Linux stand-ins.
// It is for development and tests, never shipped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/dossier_donnees.h"
#include "agent/plantage.h"
#include "agent/relay_config.h"
#include "app/roles.h"
#include "input/poste_simule_linux.h"
#include "port/horloge.h"
#include "session/heartbeat_server.h"
#include "video/bureau_synthetique_linux.h"
#include "video/capture_script_linux.h"
#include "video/texture_linux.h"

namespace {

// The sessions' clock, which a system test may move forward: the steady
// clock plus an offset in milliseconds written in the file that
// ORVANE_DECALAGE_HORLOGE names (a decimal number, 0 or more, re-read
// every 200 ms). A test makes a minute pass this way without waiting for it.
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
// with the keys and pointer moves its phone sent. Without the file they are
// dropped, so that a long run keeps no growing list.
void ecrireLesEntrees(const char* chemin) {
  static std::FILE* f = chemin && *chemin ? std::fopen(chemin, "ae") : nullptr;
  entree::simulation::poste().temoin = [](const entree::simulation::Evenement& ev) {
    if (f == nullptr) return;
    std::fprintf(f, "%s%s\n", ev.texte().c_str(), ev.refuse ? " refuse" : "");
    std::fflush(f);
  };
}

// The desktop the development agent shows: the synthetic desktop, WxH from
// ORVANE_BUREAU ("1280x720" when unset or unreadable), composed 30 times a
// second by the capture stand-in while a session's capture is open (its
// thread sleeps otherwise). With ORVANE_BUREAU_REFERENCES naming a file, the
// luma plane of every image composed is appended to it (BT.709, limited
// range, as the encoder sees it), so that a test can compare what the phone
// decoded with what was shown.
void montrerLeBureau(const char* taille, const char* references) {
  int largeur = 1280, hauteur = 720;
  if (taille != nullptr) {
    int l = 0, h = 0;
    char reste = 0;
    if (std::sscanf(taille, "%dx%d%c", &l, &h, &reste) == 2 && l >= 16 && h >= 16 && l <= 7680 &&
        h <= 4320 && l % 2 == 0 && h % 2 == 0) {
      largeur = l;
      hauteur = h;
    }
  }
  capture_script::ecranUnique(largeur, hauteur);
  capture_script::rafraichissement({30, 1});
  capture_script::Composition c;
  c.scene = bureau_synthetique::scene();
  if (references != nullptr && *references != '\0') {
    if (std::FILE* f = std::fopen(references, "ae")) {
      c.temoin = [f, y = std::make_shared<std::vector<std::uint8_t>>()](const video::Texture& t,
                                                                         std::uint64_t) {
        bureau_synthetique::luma(t, *y);
        std::fwrite(y->data(), 1, y->size(), f);
        std::fflush(f);
      };
    }
  }
  capture_script::composer(std::move(c));
}

// The process's subsystems, with the development threads (the synthetic
// desktop, the clock offset) started once the start-up reaches its
// services: a second start that leaves at the singleton never starts them,
// so no thread of theirs still runs while that process's statics go.
class EnsembleDeDeveloppement final : public roles::Ensemble {
 public:
  EnsembleDeDeveloppement(std::unique_ptr<roles::Ensemble> reel, std::function<void()> avant)
      : reel_(std::move(reel)), avantLesServices_(std::move(avant)) {}
  void poserArretDesManettes() override { reel_->poserArretDesManettes(); }
  void demarrerAlimentation() override { reel_->demarrerAlimentation(); }
  void demarrerPresence() override { reel_->demarrerPresence(); }
  void reparerSon() override { reel_->reparerSon(); }
  void demarrerSurveillanceDesTaches() override { reel_->demarrerSurveillanceDesTaches(); }
  void demarrerServices() override {
    avantLesServices_();
    reel_->demarrerServices();
  }
  void arreterSession() override { reel_->arreterSession(); }
  void retirerPresence() override { reel_->retirerPresence(); }

 private:
  std::unique_ptr<roles::Ensemble> reel_;
  std::function<void()> avantLesServices_;
};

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
  const char* decalage = std::getenv("ORVANE_DECALAGE_HORLOGE");
  if (decalage != nullptr && *decalage != '\0') options.horloge = &horloge;
  ecrireLesEntrees(std::getenv("ORVANE_JOURNAL_ENTREES"));
  const auto systeme = roles::systemeDuProcessus();
  EnsembleDeDeveloppement ensemble(roles::ensembleDuProcessus(options), [decalage] {
    if (decalage != nullptr && *decalage != '\0')
      std::thread(suivreLeDecalage, std::string(decalage), std::ref(horloge)).detach();
    montrerLeBureau(std::getenv("ORVANE_BUREAU"), std::getenv("ORVANE_BUREAU_REFERENCES"));
  });
  return roles::lancer(decouper, roles::RolesDuService{}, *systeme, ensemble);
}

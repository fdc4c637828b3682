// The development agent: the product's start-up over the Linux stand-ins.
// It is for development and tests, never shipped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/dossier_donnees.h"
#include "agent/plantage.h"
#include "agent/relay_config.h"
#include "agent/roles.h"
#include "input/poste_simule_linux.h"
#include "video/bureau_synthetique_linux.h"
#include "video/capture_script_linux.h"
#include "video/texture_linux.h"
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

// The desktop the development agent shows: the synthetic desktop, WxH from
// ORVANE_BUREAU ("1280x720" when unset or unreadable), composed 30 times a
// second while a session takes its images. With ORVANE_BUREAU_REFERENCES
// naming a file, the luma plane of every image handed to the capture is
// appended to it (BT.709, limited range, as the encoder sees it), so that a
// test can compare what the phone decoded with what was shown.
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
  std::thread([largeur, hauteur, chemin = std::string(references ? references : "")] {
    std::FILE* f = chemin.empty() ? nullptr : std::fopen(chemin.c_str(), "ae");
    video::Texture t;
    std::vector<std::uint8_t> y;
    if (f != nullptr) {
      video::dimensionner(t, largeur, hauteur);
      y.resize(static_cast<std::size_t>(largeur) * static_cast<std::size_t>(hauteur));
    }
    auto prochain = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0;;) {
      // The duplication keeps only the latest image: one queued stands for it.
      if (capture_script::enAttente() == 0) {
        capture_script::ajouter(bureau_synthetique::trame(n, largeur, hauteur));
        if (f != nullptr) {
          bureau_synthetique::peindre(t, n);
          for (int r = 0; r < hauteur; ++r)
            for (int c = 0; c < largeur; ++c) {
              const std::uint8_t* p = t.pixels.data() + static_cast<std::size_t>(r) * t.pas + 4 * c;
              y[static_cast<std::size_t>(r) * largeur + c] =
                  static_cast<std::uint8_t>(((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8) + 16);
            }
          std::fwrite(y.data(), 1, y.size(), f);
          std::fflush(f);
        }
        ++n;
      }
      prochain += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(prochain);
    }
  }).detach();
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
  montrerLeBureau(std::getenv("ORVANE_BUREAU"), std::getenv("ORVANE_BUREAU_REFERENCES"));
  const auto systeme = roles::systemeDuProcessus();
  const auto ensemble = roles::ensembleDuProcessus(options);
  return roles::lancer(decouper, roles::RolesDuService{}, *systeme, *ensemble);
}

#include "agent/bureau_entree_linux.h"

#include <cstring>
#include <mutex>

#include "agent/bureau_entree.h"

namespace bureau_entree {
namespace {

struct Simulation {
  std::mutex mutex;
  std::string nom = "Default";
  unsigned long refus = 0;
  int ouverts = 0;
};

Simulation& sim() {
  static Simulation* s = new Simulation;  // outlives every thread's clean-up
  return *s;
}

// A handle carries the name the input desktop had when it was opened.
struct FauxBureau {
  std::string nom;
};

FauxBureau gOrigine{"(origine)"};

class SystemeLinux final : public Systeme {
 public:
  Bureau ouvrirBureauEntree(unsigned long& erreur) override {
    std::lock_guard<std::mutex> g(sim().mutex);
    if (sim().nom.empty()) {
      erreur = 5;  // ERROR_ACCESS_DENIED, as the secure desktop answers
      return nullptr;
    }
    ++sim().ouverts;
    return new FauxBureau{sim().nom};
  }
  bool lireNom(Bureau bureau, char (&nom)[kNomMax + 1]) override {
    const std::string& n = static_cast<FauxBureau*>(bureau)->nom;
    if (n.size() > kNomMax) return false;
    std::memcpy(nom, n.c_str(), n.size() + 1);
    return true;
  }
  Bureau bureauDuFil() override { return &gOrigine; }
  bool rattacher(Bureau bureau, unsigned long& erreur) override {
    std::lock_guard<std::mutex> g(sim().mutex);
    if (bureau == &gOrigine || sim().refus == 0) return true;
    erreur = sim().refus;
    return false;
  }
  bool fermer(Bureau bureau, unsigned long&) override {
    if (bureau == &gOrigine) return true;
    std::lock_guard<std::mutex> g(sim().mutex);
    --sim().ouverts;
    delete static_cast<FauxBureau*>(bureau);
    return true;
  }
};

}  // namespace

Systeme& systeme() {
  static SystemeLinux* s = new SystemeLinux;
  return *s;
}

namespace simulation {

void definirBureauEntree(const std::string& nom) {
  std::lock_guard<std::mutex> g(sim().mutex);
  sim().nom = nom;
}
void refuserRattachement(unsigned long erreur) {
  std::lock_guard<std::mutex> g(sim().mutex);
  sim().refus = erreur;
}
int bureauxOuverts() {
  std::lock_guard<std::mutex> g(sim().mutex);
  return sim().ouverts;
}

}  // namespace simulation
}  // namespace bureau_entree

namespace agent {
namespace {

// Without this, every thread that ever followed the desktop would leave its
// handle open in the long-lived process.
struct FilSuivi {
  bureau_entree::EtatFil etat;
  ~FilSuivi() { bureau_entree::quitter(etat, bureau_entree::systeme()); }
};

FilSuivi& filCourant() {
  thread_local FilSuivi fil;
  return fil;
}

}  // namespace

bool suivreBureauEntree() { return bureau_entree::suivre(filCourant().etat, bureau_entree::systeme()); }

const char* bureauCourant() { return filCourant().etat.nom; }

}  // namespace agent

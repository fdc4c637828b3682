// Linux has no desktop caret: the stand-in platform has COM and call
// cancellation "available" so both threads run as on Windows, and every
// origin finds nothing, so readings are stored with no origin (absent).
#include <chrono>
#include <thread>

#include "input/curseur_ecriture.h"

namespace curseur_ecriture {

namespace {

class SansBureau final : public Plateforme {
 public:
  std::int64_t maintenantMs() override { return horlogeMs(); }
  bool dormir(std::int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  bool initialiserCom() override { return true; }
  void libererCom() override {}
  bool activerAnnulation() override { return true; }
  std::uint32_t filCourant() override { return 1; }
  bool annuler(std::uint32_t) override { return false; }
  void suivreBureau() override {}
  bool creerAutomation() override { return false; }
  bool caretWin32(Rectangle&, bool& cache) override {
    cache = false;
    return false;
  }
  bool caretMsaa(Rectangle&, std::atomic<std::int64_t>&) override { return false; }
  std::unique_ptr<Element> elementFocalise() override { return nullptr; }
};

}  // namespace

// Never destroyed: the detached reader uses it until the process ends.
Plateforme& plateforme() {
  static SansBureau* p = new SansBureau;
  return *p;
}

}  // namespace curseur_ecriture

// Linux stand-in: there is no session to lock here. A lock request is taken
// as done at once and the screen-off is only logged, so the local API's
// standby operation answers as on a PC where both work.
#include <atomic>
#include <chrono>
#include <thread>

#include "agent/journal_agent.h"
#include "agent/veille.h"

namespace veille {
namespace {

class PlateformeLinux final : public Plateforme {
 public:
  bool sessionVerrouillee() override { return verrouillee_.load(); }
  void demanderLeVerrou() override { verrouillee_.store(true); }
  void attendreMs(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::int64_t maintenantMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void eteindreLEcran() override { agentLog("veille: ecran eteint"); }
  void noter(const char* texte) override { agentLog("%s", texte); }

 private:
  std::atomic<bool> verrouillee_{false};
};

}  // namespace

Plateforme& plateforme() {
  static PlateformeLinux p;
  return p;
}

}  // namespace veille

// Linux stand-in of the masking thread: the same wish, state and 500-ms tick
// over a platform that records what the Windows window would have done.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "local/masquage.h"
#include "local/masquage_fil.h"

namespace masquage {

namespace {

std::atomic<bool> filPret{false};
std::atomic<int> nbRedessins{0};

// Never destroyed: the detached thread may still tick while the process exits.
std::mutex& verrouAppels() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<std::string>& journalAppels() {
  static std::vector<std::string>* v = new std::vector<std::string>;
  return *v;
}

class PlateformeEnregistreuse final : public Plateforme {
 public:
  bool systemeSaitExclure() override { return noter("systemeSaitExclure"); }
  bool creer() override { return noter("creer"); }
  bool exclureDeLaCapture() override { return noter("exclureDeLaCapture"); }
  bool exclusionConfirmee() override { return noter("exclusionConfirmee"); }
  bool exclureDesApercus() override { return noter("exclureDesApercus"); }
  bool montrer() override { return noter("montrer"); }
  bool transparenceConfirmee() override { return noter("transparenceConfirmee"); }
  void cacher() override { noter("cacher"); }
  void detruire() override { noter("detruire"); }

 private:
  static bool noter(const char* quoi) {
    std::lock_guard<std::mutex> l(verrouAppels());
    journalAppels().emplace_back(quoi);
    return true;
  }
};

}  // namespace

void fil::boucle() {
  // Never destroyed, for the same reason.
  auto* plateforme = new PlateformeEnregistreuse;
  auto* masque = new Masque(plateforme);
  filPret.store(true);
  for (;;) {
    fil::etat().exchange(masque->appliquer(fil::voulu().load()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void redessiner() {
  if (filPret.load()) nbRedessins.fetch_add(1);
}

namespace detail {
std::vector<std::string> appelsDeLaPlateforme() {
  std::lock_guard<std::mutex> l(verrouAppels());
  return journalAppels();
}
int redessins() { return nbRedessins.load(); }
}  // namespace detail

}  // namespace masquage

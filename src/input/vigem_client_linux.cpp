// Linux has no ViGEmBus: the stand-in system lists no bus interface, so
// vigem_connect answers "no bus", as on a PC without the driver.
#include "input/vigem_client.h"

namespace vigem {

namespace {

class SansBus final : public Systeme {
 public:
  std::unique_ptr<Evenement> creerEvenement(bool manuel) override {
    return std::make_unique<EvenementLocal>(manuel);
  }
  std::unique_ptr<Interfaces> lister() override { return nullptr; }
  std::shared_ptr<Transport> ouvrir(const std::wstring&) override { return nullptr; }
  bool attendreUn(std::span<Evenement* const> evenements, std::uint32_t ms) override {
    return EvenementLocal::attendreUn(evenements, ms);
  }
};

}  // namespace

// Never destroyed: a driver thread left running at exit may still use it.
Systeme& systeme() {
  static SansBus* s = new SansBus;
  return *s;
}

}  // namespace vigem

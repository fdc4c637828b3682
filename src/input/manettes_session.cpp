/*
 * Joins the planner to the ViGEmBus driver behind the session's interface: messages are decoded
 * and handed to the planner, which drives the pads through the driver object held beside it.
 */
#include "input/manettes_session.h"

#include "input/manettes.h"
#include "input/manettes_vigem.h"

namespace entree {

namespace {

class ManettesDeSession final : public session::ManettesDistantes {
 public:
  void message(std::span<const std::uint8_t> clair, std::int64_t maintenantMs) override {
    if (const auto m = manettes::lireMessage(clair)) manettes_.recevoir(*m, maintenantMs);
  }
  void surveiller(std::int64_t maintenantMs) override { manettes_.surveiller(maintenantMs); }
  // Rumble bypasses the planner: it comes straight from the driver object, which reports a pad's
  // value once per change.
  bool vibration(int pad, std::uint8_t& large, std::uint8_t& petit) override {
    return pilote_.vibration(pad, large, petit);
  }
  void toutAuRepos() override { manettes_.toutAuRepos(); }
  void toutDebrancher() override { manettes_.toutDebrancher(); }
  std::string bilanRefus() override { return manettes_.bilanRefus(); }
  bool piloteInjoignable() const override { return manettes_.piloteInjoignable(); }

 private:
  PiloteVigem pilote_;  // declared first: the planner refers to it
  manettes::Manettes manettes_{pilote_};
};

}  // namespace

std::unique_ptr<session::ManettesSession> creerManettes() {
  return std::make_unique<ManettesDeSession>();
}

}  // namespace entree

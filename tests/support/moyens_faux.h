// Sending means on a simulated clock: time moves only when a loop waits, and
// every fragment "sent" is recorded with the time it left.
#pragma once

#include <cstdint>
#include <vector>

#include "session/emission.h"

namespace test {

class MoyensFaux final : public session::MoyensEnvoi {
 public:
  struct Envoye {
    paquet_video::Entete entete;
    std::size_t n = 0;
    std::int64_t t = 0;
    std::vector<std::uint8_t> charge;
  };

  std::int64_t t = 1'000'000'000;
  std::vector<Envoye> envois;
  session::Envoi::Issue issue = session::Envoi::kParti;
  bool stop = false;
  int arretApres = -1;  // stop once this many fragments were handed over

  std::int64_t maintenantUs() override { return t; }
  void attendreUs(std::int64_t us) override { t += us; }
  bool arrete() override {
    return stop || (arretApres >= 0 && static_cast<int>(envois.size()) >= arretApres);
  }
  session::Envoi envoyer(paquet_video::Entete e, const std::uint8_t* charge,
                         std::size_t n) override {
    e.heure = static_cast<std::uint32_t>(t);
    envois.push_back({e, n, t, std::vector<std::uint8_t>(charge, charge + n)});
    session::Envoi r;
    r.issue = issue;
    r.octets = n + paquet_video::kSurcout;
    return r;
  }
};

}  // namespace test

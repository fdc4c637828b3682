// A remote-input stand-in that lists every message the command loop hands
// it as "kind#sequence", for tests that run the loop on its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "session/entree_distante.h"
#include "session/messages_commande.h"

namespace test {

class EntreeComptee final : public session::EntreeDistante {
 public:
  void ecrans(std::vector<pointeur::Ecran>) override {}
  void ecranInitial(std::int32_t) override {}
  void demarrer(std::uint64_t) override {}
  void tour(std::int64_t, bool) override {}
  Effet message(std::span<const std::uint8_t> clair, std::int64_t, bool) override {
    std::lock_guard<std::mutex> l(m_);
    const auto e = commande::lireEntete(clair);
    recus_.push_back(std::to_string(e->nature) + "#" + std::to_string(e->sequence));
    return {};
  }
  void pause(bool) override {}
  void prendreManques(std::uint64_t& deuxFois, std::uint64_t& jamais) override {
    deuxFois = jamais = 0;
  }
  bool rapportPointeur(std::int64_t, std::array<std::uint8_t, 15>&) override { return false; }
  std::uint8_t formeCurseur() override { return 0; }
  std::array<std::uint8_t, 4> lettresDesPlaces() override { return {}; }
  std::uint8_t boutonsTenus() const override { return 0; }
  void terminer(std::int64_t) override {}
  std::vector<std::string> liste() const {
    std::lock_guard<std::mutex> l(m_);
    return recus_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> recus_;
};

}  // namespace test

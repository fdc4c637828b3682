// For tests that run the command loop on its own thread against the test
// phone: a remote-input stand-in that lists every message the loop hands it
// as "kind#sequence", and the phone's announced ports.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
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

// The port of `cle` ("relay" or "direct") in the phone's first line,
// {"relay": [host, port], "direct": [host, port]}; 0 when absent.
inline std::uint16_t portDuTelephone(const std::string& pret, const std::string& cle) {
  const auto p = pret.find("\"" + cle + "\": [");
  if (p == std::string::npos) return 0;
  const auto virgule = pret.find(',', p);
  if (virgule == std::string::npos) return 0;
  const unsigned long v = std::strtoul(pret.c_str() + virgule + 1, nullptr, 10);
  return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

}  // namespace test

// For tests that run the command loop on its own thread against the test
// phone: the loop and its session, a remote-input stand-in that lists every
// message the loop hands it as "kind#sequence", and the phone's announced
// ports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/boucle_commandes.h"
#include "session/entree_distante.h"
#include "session/messages_commande.h"
#include "session/session.h"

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

// An opener that hands out `prise` (already bound) once, then nothing.
inline session::OuvreurCommandes donnerUneFois(std::unique_ptr<session::PriseCommandes> prise) {
  auto p = std::make_shared<std::unique_ptr<session::PriseCommandes>>(std::move(prise));
  return [p](std::uint16_t, unsigned long&) { return std::move(*p); };
}

// Session `id` whose relay command port is 127.0.0.1:`portRelais`, its loop
// on the sockets of `ouvrir`, its STUN towards `portStun`, its remote input
// from `creerPointeur` (none: an EntreeComptee, then `entree`); `ouvrir()`
// binds, `lancer()` turns the loop on its own thread until `arreter()`.
struct BoucleSurPrise {
  BoucleSurPrise(std::uint64_t id, std::uint16_t portRelais, session::OuvreurCommandes ouvrir,
                 std::uint16_t portStun = 9,
                 std::function<std::unique_ptr<session::ModelePointeur>()> creerPointeur = {}) {
    session::Entourage e;
    e.ouvrirCommandes = std::move(ouvrir);
    e.portCommandesLocal = 0;
    e.portStun = portStun;
    if (creerPointeur) {
      e.creerPointeur = std::move(creerPointeur);
    } else {
      e.creerPointeur = [this] {
        auto p = std::make_unique<EntreeComptee>();
        entree = p.get();
        return p;
      };
    }
    s = std::make_unique<StreamSession>(id, "127.0.0.1", 0, portRelais,
                                        std::vector<DisplayInfo>{}, nullptr, std::move(e));
    s->actif = true;
    b = std::make_unique<session::BoucleCommandes>(*s, s->entourage(), s->horloge());
  }
  ~BoucleSurPrise() { arreter(); }
  bool ouvrir() { return b->ouvrir(); }
  void lancer() {
    fil = std::thread([this] {
      while (!fin.load()) b->tour();
    });
  }
  void arreter() {
    fin = true;
    if (fil.joinable()) fil.join();
  }
  std::uint16_t portLie() const {
    std::lock_guard<std::mutex> l(s->mutexReseau);
    return s->socketCommandes ? s->socketCommandes->portLocal() : 0;
  }
  std::unique_ptr<StreamSession> s;
  std::unique_ptr<session::BoucleCommandes> b;
  EntreeComptee* entree = nullptr;
  std::atomic<bool> fin{false};
  std::thread fil;
};

}  // namespace test

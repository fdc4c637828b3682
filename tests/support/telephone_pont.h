// The native test phone as a program under wine reaches it: through
// tests/session/pont_telephone.py over loopback TCP, one JSON line each way
// (a Windows program cannot hold a native child's pipes). Also on Linux.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "boucle_telephone.h"
#include "port/tcp.h"
#include "session/prise_commandes.h"
#include "support.h"

namespace test {

class TelephoneParPont {
 public:
  bool connecter(std::uint16_t port) { return c_.connecter("127.0.0.1", port, 15000); }
  bool ecrire(const std::string& ligne) {
    const std::string l = ligne + "\n";
    return c_.envoyer(reinterpret_cast<const std::uint8_t*>(l.data()), l.size()) ==
           static_cast<std::int32_t>(l.size());
  }
  std::optional<std::string> lire() {
    for (;;) {
      if (auto ligne = prendreLigne(tampon_)) return ligne;
      std::uint8_t b[4096];
      const std::int32_t n = c_.recevoir(b, sizeof b);
      if (n <= 0) return std::nullopt;
      tampon_.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
    }
  }
  std::string demander(const std::string& ligne) {
    if (!ecrire(ligne)) return "";
    return lire().value_or("");
  }

 private:
  port::ConnexionTcp c_;
  std::string tampon_;
};

// A session's command loop on the production socket facing the phone behind
// the bridge: the phone's relay-side socket plays the relay's command port,
// the loop takes the socket opened first (no port is guessed), nothing
// listens on the STUN port, and both ends are armed with mirror keys.
struct SessionFaceAuTelephone {
  // The bridge's port, given by telephone_natif.sh; none outside it.
  static std::optional<std::uint16_t> pont() {
    const auto texte = lireEnvironnement("ORVANE_PONT_TELEPHONE");
    if (!texte) return std::nullopt;
    const unsigned long v = std::strtoul(texte->c_str(), nullptr, 10);
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }

  TelephoneParPont tel;
  std::unique_ptr<BoucleSurPrise> boucle;
  std::uint16_t relais = 0;
  std::uint16_t direct = 0;

  // "" when ready, else what went wrong. The loop is not turning yet.
  std::string preparer(std::uint16_t pont, std::uint64_t id,
                       std::function<std::unique_ptr<session::ModelePointeur>()> creerPointeur = {}) {
    unsigned long erreur = 0;
    std::unique_ptr<session::PriseCommandes> prise = session::ouvrirPriseCommandes(0, erreur);
    if (!prise) return "no command socket, error " + std::to_string(erreur);
    if (!tel.connecter(pont)) return "no bridge";
    if (!tel.ecrire(R"(["--agent", "127.0.0.1:)" + std::to_string(prise->portLocal()) +
                    R"(", "--session", ")" + std::to_string(id) + R"("])"))
      return "the bridge took nothing";
    const std::string pret = tel.lire().value_or("");
    relais = portDuTelephone(pret, "relay");
    direct = portDuTelephone(pret, "direct");
    if (relais == 0 || direct == 0) return "the phone said: " + pret;
    boucle = std::make_unique<BoucleSurPrise>(id, relais, donnerUneFois(std::move(prise)), 9,
                                              std::move(creerPointeur));
    if (!boucle->ouvrir()) return "the loop did not bind";
    std::array<std::uint8_t, 32> envoi{}, reception{}, routage{};
    envoi.fill(0x11);
    reception.fill(0x22);
    routage.fill(0x33);
    boucle->s->arm(envoi.data(), reception.data(), 0xAAAA, 0xBBBB, routage.data());
    const std::string r = tel.demander(
        R"({"op":"keys","send":")" + std::string(64, '2') + R"(","recv":")" + std::string(64, '1') +
        R"(","id_phone":48059,"id_pc":43690,"routing_key":")" + std::string(64, '3') + R"("})");
    return r == R"({"ok": true})" ? "" : "the phone refused the keys: " + r;
  }
  void finir() {
    boucle->arreter();
    boucle->b->finir();
    tel.ecrire(R"({"op":"quit"})");
    tel.lire();
  }
};

}  // namespace test

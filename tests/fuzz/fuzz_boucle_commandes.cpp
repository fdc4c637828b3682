// The command loop's handling of a received datagram over arbitrary bytes:
// STUN, sealed or not. The first byte chooses: even, the rest is the
// datagram as received; odd, the rest is a plaintext that the phone's side
// seals first, so that the dispatch of every kind is reached too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "session/boucle_commandes.h"
#include "session/session.h"

namespace {

class PriseMuette final : public session::PriseCommandes {
 public:
  bool envoyer(const std::uint8_t*, std::size_t n, const session::AdresseIpv4&) override {
    if (n > commande::kDatagrammeMax) __builtin_trap();
    return true;
  }
  long recevoir(std::uint8_t*, std::size_t, session::AdresseIpv4&, bool&, int) override { return 0; }
  std::uint16_t portLocal() const override { return 48101; }
};

struct Banc {
  Banc() {
    session::Entourage e;
    e.ouvrirCommandes = [](std::uint16_t, unsigned long&) {
      return std::unique_ptr<session::PriseCommandes>(new PriseMuette);
    };
    e.aleatoire = [](std::uint8_t* o, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(i);
      return true;
    };
    s = std::make_unique<StreamSession>(0x1122334455667788ULL, "10.0.0.1", 1, 2,
                                        std::vector<DisplayInfo>{}, nullptr, std::move(e));
    s->actif = true;
    b = std::make_unique<session::BoucleCommandes>(*s, s->entourage(), s->horloge());
    b->ouvrir();
    std::uint8_t k1[32], k2[32], r[32];
    for (int i = 0; i < 32; ++i) k1[i] = 1, k2[i] = 2, r[i] = 3;
    s->arm(k1, k2, 7, 8, r);
    tel.arm(k2, k1, 8, 7, r);
    b->tour();
  }
  std::unique_ptr<StreamSession> s;
  std::unique_ptr<session::BoucleCommandes> b;
  secure::Channel tel;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  static Banc banc;
  if (taille == 0) return 0;
  std::vector<std::uint8_t> d;
  if ((donnees[0] & 1) == 0 || taille - 1 > commande::kClairMax) {
    d.assign(donnees + 1, donnees + taille);
  } else {
    d.resize(taille - 1 + secure::kSurcout);
    std::copy(donnees + 1, donnees + taille, d.begin() + secure::kEntete);
    if (banc.tel.seal(d.data(), d.size(), taille - 1, 1, secure::kViaRelais) != d.size())
      __builtin_trap();
  }
  const std::uint16_t port = (donnees[0] & 2) != 0 ? 2 : 40000;
  banc.b->traiter(d.data(), d.size(), false, {0x0A000001, port});
  return 0;
}

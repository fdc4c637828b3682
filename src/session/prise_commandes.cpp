#include "session/prise_commandes.h"

#include "port/reseau.h"
#include "port/udp.h"

namespace session {

namespace {

class PriseUdpCommandes final : public PriseCommandes {
 public:
  PriseUdpCommandes(port::PriseUdp prise, std::uint16_t port) : prise_(prise), port_(port) {}
  ~PriseUdpCommandes() override { port::udpFermer(prise_); }
  PriseUdpCommandes(const PriseUdpCommandes&) = delete;
  PriseUdpCommandes& operator=(const PriseUdpCommandes&) = delete;

  bool envoyer(const std::uint8_t* donnees, std::size_t taille, const AdresseIpv4& vers) override {
    return port::udpEnvoyer(prise_, donnees, taille, vers);
  }
  long recevoir(std::uint8_t* tampon, std::size_t capacite, AdresseIpv4& source, bool& tronque,
                int delaiMs) override {
    return port::udpRecevoir(prise_, tampon, capacite, source, delaiMs, &tronque);
  }
  std::uint16_t portLocal() const override { return port_; }
  port::PriseUdp descripteur() const override { return prise_; }

 private:
  // Declared first: started before the socket exists, ended after it closed.
  port::DemarrageReseau reseau_;
  port::PriseUdp prise_;
  std::uint16_t port_;
};

}  // namespace

std::unique_ptr<PriseCommandes> ouvrirPriseCommandes(std::uint16_t port, unsigned long& erreur) {
  erreur = 0;
  port::DemarrageReseau reseau;
  if (!reseau.ok()) return nullptr;
  const port::PriseUdp prise = port::udpOuvrir(&erreur);
  if (prise == port::kPriseUdpInvalide) return nullptr;
  // Without exclusivity another program could bind the port over ours and
  // read the phone's datagrams; a socket that cannot have it is not used.
  if (!port::udpExclusif(prise, &erreur) || !port::udpLier(prise, {0, port}, &erreur)) {
    port::udpFermer(prise);
    return nullptr;
  }
  const auto locale = port::udpAdresseLocale(prise);
  if (!locale) {
    port::udpFermer(prise);
    return nullptr;
  }
  return std::make_unique<PriseUdpCommandes>(prise, locale->port);
}

}  // namespace session

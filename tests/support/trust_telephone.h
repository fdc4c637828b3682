// A test phone for pairing: the initiator side of the CPace exchange and the
// phone's sealed card, as the phone app runs them against the PC's
// rendezvous (appairage::RendezVousPC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test {

class TelephoneTest {
 public:
  using Octets = std::vector<std::uint8_t>;

  // The phone's static key pair comes from `graine`; its label is `libelle`.
  TelephoneTest(std::uint8_t graine, std::string libelle);

  // Starts an exchange with the password (court + code, or the QR secret)
  // and a 16-byte session id: returns the share Ya to send.
  Octets commencer(const Octets& prs, const Octets& sid);
  // Reads the PC's answer (Yb || sealed PC card): derives the keys and opens
  // the card. Nothing when the share is refused or the card does not open
  // (another password).
  std::optional<Octets> lireReponse(const Octets& b);
  // The phone card (0x00 0x20 || key || lp16(label)) sealed for the PC, or
  // any bytes sealed the same way.
  Octets carteScellee() const;
  Octets sceller(const Octets& carte) const;

  const Octets& clePublique() const { return publique_; }
  const Octets& engagement() const { return kEngagement_; }
  const std::string& libelle() const { return libelle_; }

 private:
  Octets publique_;
  std::string libelle_;
  Octets sid_, y_, ya_;
  Octets kTelephone_, kPc_, kEngagement_;
};

// The password of code mode: the prefix then the code.
std::vector<std::uint8_t> motDePasse(const std::string& court, const std::string& code);

}  // namespace test

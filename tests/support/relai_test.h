// The test relay (tools/test_relay.py) as a test's peer. On Linux each
// object starts its own relay with the given arguments; under wine the
// test wrapper (scripts/wine-with-relay.sh) starts one natively for the
// whole binary and hands its coordinates over in ORVANE_TEST_RELAY_*, so
// `args` are not used there and each test resets what it changed.
// Commands go over the relay's plain TCP control socket on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test {

class RelaiDeTest {
 public:
  explicit RelaiDeTest(const std::vector<std::string>& args = {});
  ~RelaiDeTest();
  RelaiDeTest(const RelaiDeTest&) = delete;
  RelaiDeTest& operator=(const RelaiDeTest&) = delete;

  bool pret() const { return port != 0 && controle != 0 && !pin.empty(); }
  std::uint16_t port = 0;
  std::uint16_t controle = 0;
  std::string pin;    // "sha256//..." of the relay's key
  std::string jeton;  // the token it expects

  // One JSON command line; its one-line reply ("" when unreachable).
  std::string commande(const std::string& json, std::uint32_t delaiMs = 10000) const;
  std::string enregistrements() const;
  // The records of `chemin` once there are `n` of them (or at the time-out);
  // "null" stands for the connections that carried no request.
  std::string attendre(const std::string& chemin, int n, std::uint32_t delaiMs = 5000) const;
  void livrer(int nature, const std::string& base64) const;
  // Back to answering normally, with no fixed status.
  void remettre() const;

  // relay-empreinte.conf with this relay's pin, and ORVANE_RELAY_* naming it.
  void configurerAgent() const;

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

// How many times `motif` occurs in `texte`.
int occurrences(const std::string& texte, const std::string& motif);

}  // namespace test

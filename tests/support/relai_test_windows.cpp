#include <cstdlib>

#include "relai_test.h"
#include "support.h"

namespace test {

struct RelaiDeTest::Etat {};

RelaiDeTest::RelaiDeTest(const std::vector<std::string>&) : etat_(std::make_unique<Etat>()) {
  auto lire = [](const char* nom) { return lireEnvironnement(nom).value_or(""); };
  port = static_cast<std::uint16_t>(std::atoi(lire("ORVANE_TEST_RELAY_PORT").c_str()));
  controle = static_cast<std::uint16_t>(std::atoi(lire("ORVANE_TEST_RELAY_CONTROL").c_str()));
  pin = lire("ORVANE_TEST_RELAY_PIN");
  jeton = lire("ORVANE_TEST_RELAY_TOKEN");
  // The relay outlives this object: leave it as the next test expects it.
  if (pret()) remettre();
}

RelaiDeTest::~RelaiDeTest() {
  if (pret()) remettre();
}

}  // namespace test

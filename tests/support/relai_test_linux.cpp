/*
 * Runs the relay as a Python child process for the object's lifetime, taking its ports, pin and
 * token from the first line it prints.
 */
#include <cstdlib>

#include "port/json.h"
#include "relai_test.h"
#include "trust_python.h"

namespace test {

struct RelaiDeTest::Etat {
  explicit Etat(const std::vector<std::string>& args) : python(outil("test_relay.py"), args) {}
  PairPython python;
};

RelaiDeTest::RelaiDeTest(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--exit-on-stdin-eof"};
  a.insert(a.end(), args.begin(), args.end());
  // Set before either early return because the destructor uses etat_ unconditionally; after such a
  // return the ports stay 0 and pret() is false.
  etat_ = std::make_unique<Etat>(a);
  if (!etat_->python.lance()) return;
  const auto ligne = etat_->python.lireLigne();
  if (!ligne) return;
  port = static_cast<std::uint16_t>(std::atoi(json::jsonField(*ligne, "port").c_str()));
  controle = static_cast<std::uint16_t>(std::atoi(json::jsonField(*ligne, "control").c_str()));
  pin = json::jsonField(*ligne, "pin");
  jeton = json::jsonField(*ligne, "token");
}

RelaiDeTest::~RelaiDeTest() {
  if (pret()) commande("{\"op\":\"quit\"}", 2000);
  etat_->python.terminer();
}

}  // namespace test

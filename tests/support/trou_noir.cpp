#include "trou_noir.h"

namespace test {

void TrouNoir::remplir() {
  // One connection fills a queue of length 0; a few more make sure.
  remplissage_.resize(3);
  for (auto& c : remplissage_) c.connecter("127.0.0.1", port_, 200);
}

TrouNoir::~TrouNoir() { fermer(); }

}  // namespace test

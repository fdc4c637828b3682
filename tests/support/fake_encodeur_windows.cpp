#include "fake_encodeur.h"

namespace test {

// A Windows texture lives on the GPU; the fake keeps no pixels there, so its
// fingerprint is unknown (as an encoder's is when the read-back fails).
bool FakeEncodeur::copierImage(video::Texture* image) {
  copie_.clear();
  largeur_ = hauteur_ = 0;
  return image != nullptr;
}

}  // namespace test

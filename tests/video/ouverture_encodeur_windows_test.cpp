#include "video/ouverture_encodeur.h"

#include <gtest/gtest.h>

#include "support.h"

namespace {

using agent::ChaineEncodage;
using ouverture::Memoire;
using ouverture::Resultat;
using ouverture::Retenue;
using ouverture::Rythme;

ouverture::RythmeDe rythmeFixe(int ips) {
  return [=](ChaineEncodage, Retenue) { return Rythme{ips, 4000}; };
}

TEST(OuvertureProduction, NothingOpensWithoutEncoders) {
  // Wine has neither the NVIDIA library nor an encoder transform: nothing
  // opens and the relay is told "aucune".
  test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
  EXPECT_EQ(agent::codeMeilleureChaine(0x42), "aucune");
  Memoire m;
  Resultat r;
  EXPECT_FALSE(agent::ouvrirEncodeur(nullptr, 0x42, ouverture::Ecran{1920, 1080},
                                     ouverture::Voulues{{1080, 1080, 1080}}, rythmeFixe(30), 1, m,
                                     1000, r, nullptr));
  EXPECT_TRUE(m.absente[0]);
}

}  // namespace

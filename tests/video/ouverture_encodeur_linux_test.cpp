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

TEST(OuvertureProduction, TheSoftwareChainIsWhatThisMachineHas) {
  // No NVIDIA library and no hardware transform here; the OpenH264 stand-in
  // is the software chain, so it is what the relay hears of and what opens.
  test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
  EXPECT_EQ(agent::codeMeilleureChaine(0x42), "logiciel");
  Memoire m;
  Resultat r;
  auto e = agent::ouvrirEncodeur(nullptr, 0x42, ouverture::Ecran{1280, 720},
                                 ouverture::Voulues{{720, 720, 720}}, rythmeFixe(30), 1, m, 1000,
                                 r, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chaine(), ChaineEncodage::logiciel);
  EXPECT_TRUE(m.absente[0]);
  EXPECT_TRUE(m.absente[1]);
}

}  // namespace

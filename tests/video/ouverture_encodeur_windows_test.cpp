#include "video/ouverture_encodeur.h"

#include <gtest/gtest.h>

#include "support.h"

namespace {

TEST(OuvertureProduction, WineHasNoEncoder) {
  // Neither the NVIDIA library nor an encoder transform exists under wine.
  test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
  EXPECT_EQ(agent::codeMeilleureChaine(0x42), "aucune");
}

}  // namespace

#include "video/ouverture_encodeur.h"

#include <gtest/gtest.h>

#include "support.h"

namespace {

TEST(OuvertureProduction, TheOpenH264StandInIsTheSoftwareChain) {
  // No NVIDIA library and no hardware transform here: the development agent
  // streams through the software chain.
  test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
  EXPECT_EQ(agent::codeMeilleureChaine(0x42), "logiciel");
}

}  // namespace

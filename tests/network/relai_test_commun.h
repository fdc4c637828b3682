// A fixture over the test relay: the agent points at it (pin file and
// ORVANE_RELAY_*), with a fresh identity folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "network/codecs.h"
#include "relai_test.h"
#include "trust/identity.h"
#include "trust_dossier_local.h"

namespace reseau_test {

class AvecRelai : public ::testing::Test {
 protected:
  explicit AvecRelai(std::vector<std::string> args = {}) : relai(args) {}
  void SetUp() override {
    ASSERT_TRUE(relai.pret()) << "test relay not available (under wine: run through "
                                 "scripts/wine-with-relay.sh)";
    relai.configurerAgent();
  }
  // Records of `chemin` so far ("null" for connections without a request).
  int compte(const std::string& chemin) const {
    const std::string motif = chemin == "null" ? "\"path\": null" : "\"path\": \"" + chemin + "\"";
    return test::occurrences(relai.enregistrements(), motif);
  }
  int preuvesBonnes() const { return test::occurrences(relai.enregistrements(), "\"proof\": \"ok\""); }

  test::DossierLocalTemporaire local;
  test::RelaiDeTest relai;
};

}  // namespace reseau_test

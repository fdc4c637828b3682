// The departure notices against the test relay.
#include <gtest/gtest.h>

#include <chrono>

#include "network/depart.h"
#include "outils_reseau.h"
#include "relai_test_commun.h"
#include "trou_noir.h"

namespace {

using Clock = std::chrono::steady_clock;
using declaration::Issue;

// Sends the two departure notices, annoncerDepart and declarerDepartDuPoste, to a test relay and
// checks their result, their posts and how long they hold the caller. Before each test the fixture
// creates the identity and gives its public key to the relay, which counts the good proofs. Tests
// then change the relay's mode, the stored identity or the ORVANE_RELAY_ variables to reach each
// outcome. Two tests do without the fixture: one aims at a port where connecting never completes,
// the other checks only the body text.
class Depart : public reseau_test::AvecRelai {
 protected:
  void SetUp() override {
    AvecRelai::SetUp();
    id = agent::Identity::load_or_create();
    relai.commande("{\"op\":\"pc_key\",\"cle\":\"" + agent::enHex(id.public_key) + "\"}");
  }
  agent::Identity id;
};

TEST_F(Depart, AnnonceAccepteeEnDeuxPostsSous2s) {
  // Counts are compared with their value before the call, so posts already recorded do not matter.
  const int avant = compte("/directory/agent");
  const int preuves = preuvesBonnes();
  const auto t0 = Clock::now();
  EXPECT_EQ(agent::annoncerDepart(), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(compte("/directory/agent"), avant + 2);
  // Two posts but one good proof: the first only obtains the challenge that the second answers.
  EXPECT_EQ(preuvesBonnes(), preuves + 1);
  EXPECT_NE(relai.enregistrements().find("\"depart\": true"), std::string::npos);
}

TEST_F(Depart, AnnonceSansReponse) {
  relai.commande("{\"op\":\"mode\",\"mode\":\"silent\"}");
  const auto t0 = Clock::now();
  EXPECT_EQ(agent::annoncerDepart(), 2);
  const auto duree = Clock::now() - t0;
  EXPECT_LT(duree, std::chrono::milliseconds(2600));
}

TEST_F(Depart, AnnonceSansIdentiteNiConfiguration) {
  ASSERT_TRUE(agent::Identity::effacer());
  EXPECT_EQ(agent::annoncerDepart(), 2);
  EXPECT_FALSE(agent::Identity::charger().has_value());  // none was made
  test::VariableEnvironnement sansJeton("ORVANE_RELAY_TOKEN", std::nullopt);
  // The identity is still erased here, yet the result is 0 and not 2: the configuration is looked
  // at before the identity.
  EXPECT_EQ(agent::annoncerDepart(), 0);
}

TEST_F(Depart, DeclarationLesIssues) {
  // Starts at -1 so that a 0 afterwards shows the call wrote it.
  int status = -1;
  EXPECT_EQ(agent::declarerDepartDuPoste({}, status), Issue::aucunTelephone);
  EXPECT_EQ(status, 0);

  const int avant = compte("/directory/telephones");
  EXPECT_EQ(agent::declarerDepartDuPoste({"6KP8-3PYT-Z4A8-ASYW"}, status), Issue::envoyee);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(compte("/directory/telephones"), avant + 2);
  const std::string recu = relai.attendre("/directory/telephones", avant + 2);
  // The phone passed in is not sent: the list only decides whether there is anything to declare,
  // and the body carries an empty one. The relay's record is JSON holding JSON, hence the doubled
  // escapes.
  EXPECT_NE(recu.find("\"body\": \"{\\\"telephones\\\":[],\\\"defi\\\":\\\""), std::string::npos) << recu;

  relai.commande("{\"op\":\"mode\",\"mode\":\"refuse-proof\"}");
  EXPECT_EQ(agent::declarerDepartDuPoste({"x"}, status), Issue::refusee);
  EXPECT_EQ(status, 403);
  // A refused proof also costs two posts, which brings the total from avant + 2 to avant + 4.
  EXPECT_EQ(compte("/directory/telephones"), avant + 4);

  // Leaves the refuse-proof mode before a fixed status is set.
  relai.remettre();
  relai.commande("{\"op\":\"status\",\"path\":\"/directory/telephones\",\"status\":204,\"body\":\"\"}");
  // A 204 counts as refusee, so success is not just any 2xx status.
  EXPECT_EQ(agent::declarerDepartDuPoste({"x"}, status), Issue::refusee);
  EXPECT_EQ(status, 204);
}

TEST_F(Depart, DeclarationSansReponseRendLaMainApres3s) {
  relai.commande("{\"op\":\"mode\",\"mode\":\"silent\"}");
  int status = -1;
  const auto t0 = Clock::now();
  EXPECT_EQ(agent::declarerDepartDuPoste({"x"}, status), Issue::injoignable);
  const auto duree = Clock::now() - t0;
  EXPECT_EQ(status, 0);
  // The lower bound shows that the call really waited for an answer instead of giving up at once.
  EXPECT_GE(duree, std::chrono::milliseconds(2900));
  EXPECT_LT(duree, std::chrono::milliseconds(3500));
}

TEST_F(Depart, DeclarationSansConfigurationOuIdentite) {
  int status = -1;
  {
    // The inner block brings the host back before the identity is erased; with it still missing,
    // the next call would stop at sansJeton.
    test::VariableEnvironnement sansHote("ORVANE_RELAY_HOST", std::nullopt);
    EXPECT_EQ(agent::declarerDepartDuPoste({"x"}, status), Issue::sansJeton);
  }
  ASSERT_TRUE(agent::Identity::effacer());
  EXPECT_EQ(agent::declarerDepartDuPoste({"x"}, status), Issue::sansIdentite);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(agent::Identity::charger().has_value());
}

TEST(DepartInjoignable, LesDeuxAvisTiennentLeurBudget) {
  // A relay address where connecting never completes: the connect is
  // bounded like the rest of the exchange.
  test::DossierLocalTemporaire local;
  // Needed for the timing to mean anything: without an identity annoncerDepart also returns 2, but
  // before any connection is tried.
  agent::Identity::load_or_create();
  test::TrouNoir trou;
  ASSERT_NE(trou.port(), 0);
  test::VariableEnvironnement hote("ORVANE_RELAY_HOST", std::string("127.0.0.1"));
  test::VariableEnvironnement port("ORVANE_RELAY_PORT", std::to_string(trou.port()));
  test::VariableEnvironnement jeton("ORVANE_RELAY_TOKEN", std::string("t"));
  auto t0 = Clock::now();
  EXPECT_EQ(agent::annoncerDepart(), 2);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  int status = -1;
  t0 = Clock::now();
  EXPECT_EQ(agent::declarerDepartDuPoste({"x"}, status), Issue::injoignable);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3500));
  EXPECT_EQ(status, 0);
}

TEST(CorpsDeclaration, SeulementDeLHexMinuscule) {
  EXPECT_EQ(agent::depart::corpsDeclaration("ab01", "ff"), "{\"telephones\":[],\"defi\":\"ab01\",\"preuve\":\"ff\"}");
  // One character outside lowercase hex empties the whole field, which keeps a stray quote from
  // breaking the JSON.
  EXPECT_EQ(agent::depart::corpsDeclaration("AB\"", ""), "{\"telephones\":[],\"defi\":\"\",\"preuve\":\"\"}");
}

}  // namespace

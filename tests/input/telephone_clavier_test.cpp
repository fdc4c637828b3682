// Run by tests/session/telephone_natif.sh with this binary: a key typed on
// the native test phone crosses the production command socket and loop into
// the real remote input, down to the system's injection (SendInput under
// wine, the simulated desktop on Linux); whatever the system answers is in
// the session's keyboard line.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "fake_session_entourage.h"
#include "input/entree_session.h"
#include "support.h"
#include "telephone_pont.h"

namespace {

TEST(TelephoneNatif, AKeyFromThePhoneReachesTheSystemInjection) {
  const auto pont = test::SessionFaceAuTelephone::pont();
  if (!pont) GTEST_SKIP() << "only with the native phone (telephone_natif.sh)";
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  test::JournalDepuis journal;
  test::SessionFaceAuTelephone x;
  ASSERT_EQ(x.preparer(*pont, 0x0102030405060722ULL,
                       [] { return entree::creerPointeur(); }),
            "");
  x.boucle->lancer();
  EXPECT_EQ(x.tel.demander(R"({"op":"wait","kind":7,"count":1,"via":"relay","timeout_ms":5000})"),
            R"({"count": 1})");
  x.tel.demander(R"({"op":"key","via":"relay","vk":65,"release":false})");
  x.tel.demander(R"({"op":"key","via":"relay","vk":65,"release":true})");
  // The next status shows the loop turned past both keys.
  EXPECT_EQ(x.tel.demander(R"({"op":"wait","kind":7,"count":2,"via":"relay","timeout_ms":5000})"),
            R"({"count": 2})");
  x.finir();
  EXPECT_EQ(x.boucle->b->compteurs().acceptes, 2u);
  const std::string lignes = journal.sansHorodatage();
  EXPECT_NE(lignes.find("touches injectees oui"), std::string::npos) << lignes;
  EXPECT_NE(lignes.find(": clavier: touches injectees 1,"), std::string::npos) << lignes;
  // What this system answered, for the record.
  std::istringstream l(lignes);
  for (std::string ligne; std::getline(l, ligne);)
    if (ligne.find("clavier") != std::string::npos) std::printf("%s\n", ligne.c_str());
}

}  // namespace

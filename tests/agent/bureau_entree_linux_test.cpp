// The process's follower on the Linux stand-in: per-thread state and the
// handle given back when a thread ends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/bureau_entree.h"
#include "agent/bureau_entree_linux.h"

namespace {

TEST(BureauEntreeFil, EachThreadFollowsOnItsOwnAndGivesItsHandleBack) {
  bureau_entree::simulation::definirBureauEntree("Default");
  bureau_entree::simulation::refuserRattachement(0);
  // Taken before the threads start, so the final check compares against handles already open and
  // not against zero.
  const int avant = bureau_entree::simulation::bureauxOuverts();
  std::vector<std::thread> fils;
  // Sized once and never grown: each thread writes only its own slot, so no lock is needed, and
  // the slots are read after the joins.
  std::vector<std::string> erreurs(8);
  for (std::size_t i = 0; i < erreurs.size(); ++i)
    fils.emplace_back([&erreurs, i] {
      if (std::string(agent::bureauCourant()) != "") erreurs[i] += "name before attach; ";
      if (!agent::suivreBureauEntree()) erreurs[i] += "first attach; ";
      if (agent::suivreBureauEntree()) erreurs[i] += "second call changed; ";
      if (std::string(agent::bureauCourant()) != "Default") erreurs[i] += "name; ";
    });
  // Joining comes before the handle count is read, because a thread gives its handle back as it
  // ends.
  for (auto& f : fils) f.join();
  for (const auto& e : erreurs) EXPECT_EQ(e, "");
  EXPECT_EQ(bureau_entree::simulation::bureauxOuverts(), avant);
}

TEST(BureauEntreeFil, SwitchSeenByTheNextCall) {
  bureau_entree::simulation::definirBureauEntree("Default");
  // A new thread starts with no desktop followed, so even the first call on "Default" reports a
  // change.
  std::thread([] {
    EXPECT_TRUE(agent::suivreBureauEntree());
    bureau_entree::simulation::definirBureauEntree("Winlogon");
    EXPECT_TRUE(agent::suivreBureauEntree());
    EXPECT_STREQ(agent::bureauCourant(), "Winlogon");
    bureau_entree::simulation::definirBureauEntree("Default");
    EXPECT_TRUE(agent::suivreBureauEntree());
    EXPECT_STREQ(agent::bureauCourant(), "Default");
  }).join();
}

}  // namespace

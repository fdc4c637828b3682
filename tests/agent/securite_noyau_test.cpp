#include "agent/securite_noyau.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(SecuriteNoyau, DescriptorTextNamesOneAccountOnly) {
  EXPECT_EQ(appelant_local::sddlDeMonObjet("S-1-5-18"), "O:S-1-5-18D:P(A;;GA;;;S-1-5-18)");
  EXPECT_EQ(appelant_local::sddlDeMonObjet("S-1-5-21-1-2-3-1001"),
            "O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)");
}

TEST(SecuriteNoyau, OwnerComparison) {
  struct Cas {
    std::optional<std::string> proprietaire;
    const char* attendu;
    bool meme;
  };
  const Cas cas[] = {
      {std::string("S-1-5-18"), "S-1-5-18", true},
      {std::string("S-1-5-1"), "S-1-5-18", false},     // a prefix is another account
      {std::string("S-1-5-180"), "S-1-5-18", false},   // so is a longer text
      {std::string("s-1-5-18"), "S-1-5-18", false},    // no case folding
      {std::string(""), "S-1-5-18", false},
      {std::string(""), "", false},                    // an empty owner is never known
      {std::nullopt, "S-1-5-18", false},               // unreadable counts as foreign
      {std::string("S-1-5-18\0", 9), "S-1-5-18", false},
  };
  for (const Cas& c : cas)
    EXPECT_EQ(agent::memeCompte(c.proprietaire, c.attendu), c.meme)
        << (c.proprietaire ? *c.proprietaire : "(rien)") << " / " << c.attendu;
}

TEST(SecuriteNoyau, OwnDescriptorBuildsAndBadAccountsDoNot) {
  const auto compte = agent::compteDuProcessus();
  ASSERT_TRUE(compte.has_value());
  ASSERT_FALSE(compte->empty());
  void* sd = agent::descripteurDeMonObjet(*compte);
  EXPECT_NE(sd, nullptr);
  agent::libererDescripteur(sd);
  // A text that would smuggle access entries into the descriptor is refused.
  for (const char* mauvais : {"", "pas un compte", "S-1-5-18)(A;;GA;;;WD", "S-1-5-18D:(A;;GA;;;WD)",
                              "S-1-5--18", "S-1-5-18-"}) {
    void* d = agent::descripteurDeMonObjet(mauvais);
    EXPECT_EQ(d, nullptr) << mauvais;
    agent::libererDescripteur(d);
  }
}

}  // namespace

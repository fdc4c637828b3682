// The data-folder check end to end through the Linux stand-in, where root
// plays LocalSystem and the uid is the owner. These tests change owners, so
// they need root; as another user they are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/dossier_donnees.h"
#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "support.h"

namespace {

std::size_t occurrences(const std::string& texte, const std::string& motif) {
  std::size_t n = 0;
  for (std::size_t i = 0; (i = texte.find(motif, i)) != std::string::npos; i += motif.size()) ++n;
  return n;
}

class DossierDonneesRacine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play LocalSystem";
    cheminJournalAgent();  // the log stays where the test binary put it
  }
  test::DossierTemporaire programData;
};

TEST_F(DossierDonneesRacine, PlantedFolderIsRefusedAndSaidOnce) {
  test::VariableEnvironnement pd("ProgramData", programData.chemin().string());
  const auto dossier = programData / "Orvane";
  ASSERT_TRUE(agent::creerDossierProtege(dossier));
  test::ecrireFichier(dossier / "relay.conf", "host=plante\n");

  // A user made the folder: the system account ignores what it holds.
  ASSERT_EQ(::chown(dossier.c_str(), 1000, 1000), 0);
  const std::string avant = test::lireFichier(cheminJournalAgent());
  EXPECT_EQ(agent::loadRelayConfig().host, "");
  EXPECT_EQ(agent::loadRelayConfig().host, "");
  const std::string ajoute = test::lireFichier(cheminJournalAgent()).substr(avant.size());
  EXPECT_EQ(occurrences(ajoute, "donnees: dossier "), 1u) << ajoute;
  EXPECT_NE(ajoute.find("proprietaire 1000"), std::string::npos) << ajoute;

  // Back in the system's hands, it is trusted again.
  ASSERT_EQ(::chown(dossier.c_str(), 0, 0), 0);
  EXPECT_EQ(agent::loadRelayConfig().host, "plante");
  EXPECT_TRUE(agent::dossierDonneesDeConfiance());
}

TEST_F(DossierDonneesRacine, LinkToASystemFolderIsRefused) {
  test::VariableEnvironnement pd("ProgramData", programData.chemin().string());
  test::DossierTemporaire ailleurs;  // owned by root, like a system folder users can write to
  test::ecrireFichier(ailleurs / "relay.conf", "host=par-le-lien\n");
  std::filesystem::create_directory_symlink(ailleurs.chemin(), programData / "Orvane");

  const agent::EtatDossier etat = agent::examinerDossier(programData / "Orvane");
  EXPECT_TRUE(etat.existe && etat.lien);
  EXPECT_FALSE(agent::dossierDonneesDeConfiance());
  EXPECT_EQ(agent::loadRelayConfig().host, "");
}

TEST_F(DossierDonneesRacine, ProtectedFolderModeDoesNotFollowTheUmask) {
  const mode_t ancien = ::umask(0);
  const auto dossier = programData / "Orvane";
  const bool cree = agent::creerDossierProtege(dossier);
  ::umask(ancien);
  ASSERT_TRUE(cree);
  struct stat st;
  ASSERT_EQ(::stat(dossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(agent::creerDossierProtege(dossier));  // already there
}

TEST_F(DossierDonneesRacine, MissingFolderIsNotTrustedAndNotReported) {
  test::VariableEnvironnement pd("ProgramData", programData.chemin().string());
  const std::string avant = test::lireFichier(cheminJournalAgent());
  EXPECT_FALSE(agent::dossierDonneesDeConfiance());
  EXPECT_EQ(test::lireFichier(cheminJournalAgent()).size(), avant.size());
}

}  // namespace

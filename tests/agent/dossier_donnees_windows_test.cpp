// The access-list half of the data-folder check on real descriptors, under
// wine and on Windows.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/dossier_donnees.h"
#include "agent/dossier_donnees_windows.h"
#include "dacl_windows.h"
#include "support.h"

namespace {

TEST(DossierDonneesWindows, WhoMayWriteFromTheAccessList) {
  struct Cas {
    const char* nom;
    const char* sddl;
    std::vector<std::string> ecrivains;
  };
  // The second case is what a folder made under %ProgramData% by an elevated
  // administrator inherits: owned by Administrators, yet Users may add files.
  const Cas cas[] = {
      {"the descriptor the service gives the folder", agent::kSddlDossierDonnees,
       {"S-1-5-18", "S-1-5-32-544"}},
      {"inherited from ProgramData",
       "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
       "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
       {"S-1-5-18", "S-1-5-32-544", "S-1-5-32-545"}},
      {"append only is enough to add a sub-folder", "O:SYD:P(A;;FA;;;SY)(A;;0x4;;;WD)",
       {"S-1-5-18", "S-1-1-0"}},
      {"re-permissioning and deleting count", "O:SYD:P(A;;0x40000;;;AU)(A;;0x10000;;;BU)",
       {"S-1-5-11", "S-1-5-32-545"}},
      {"rights for new children only do not", "O:SYD:P(A;;FA;;;SY)(A;OICIIO;FA;;;BU)",
       {"S-1-5-18"}},
      {"denials and reading do not", "O:SYD:P(D;;FA;;;BU)(A;;FR;;;BU)(A;;FA;;;SY)", {"S-1-5-18"}},
  };
  for (const Cas& c : cas) {
    const auto lus = agent::ecrivainsDuSddl(c.sddl);
    ASSERT_TRUE(lus.has_value()) << c.nom;
    EXPECT_EQ(*lus, c.ecrivains) << c.nom;
  }
  EXPECT_FALSE(agent::ecrivainsDuSddl("pas un descripteur").has_value());
}

TEST(DossierDonneesWindows, FolderWithInheritedUserRightsIsRefusedToTheSystem) {
  test::DossierTemporaire racine;
  const auto dossier = racine / "Orvane";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)", SDDL_REVISION_1,
      &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(dossier.c_str(), &sa));
  LocalFree(sd);
  agent::EtatDossier etat = agent::examinerDossier(dossier);
  ASSERT_TRUE(etat.existe && etat.dossier);
  // Whatever owner the system recorded, someone besides SYSTEM and
  // Administrators may add files: Users on Windows; wine keeps no descriptor
  // given to a file and reports SYSTEM and the unix owner's account instead.
  etat.proprietaire = std::string("S-1-5-32-544");
  std::string lus;
  for (const auto& e : etat.ecrivains) lus += e + " ";
  EXPECT_TRUE(std::any_of(etat.ecrivains.begin(), etat.ecrivains.end(), [](const std::string& e) {
    return e != "S-1-5-18" && e != "S-1-5-32-544";
  })) << lus;
  EXPECT_EQ(agent::jugerDossier(std::string("S-1-5-18"), etat), agent::Jugement::ouvert);
}

}  // namespace

namespace {

// The installer's securing over folders given real descriptors. Wine keeps
// every file its one account's and turns an access list into the owner's,
// the group's and the others' bits: a grant to Everyone is what it can
// show of a folder a user could plant in.
void creerAvec(const std::filesystem::path& dossier, const wchar_t* sddl) {
  ASSERT_TRUE(CreateDirectoryW(dossier.c_str(), nullptr));
  EXPECT_EQ(test::poserDacl(dossier, sddl), static_cast<DWORD>(ERROR_SUCCESS));
}

bool ecritParTous(const agent::EtatDossier& etat) {
  return std::find(etat.ecrivains.begin(), etat.ecrivains.end(), "S-1-1-0") != etat.ecrivains.end();
}

TEST(DossierDonneesWindows, TheInstallerLeavesAFolderOnlyAdministratorsMayWriteIn) {
  ASSERT_TRUE(agent::processusAdministrateur()) << "the installer runs as an administrator";
  test::DossierTemporaire racine;
  const auto dossier = racine / "Orvane";
  const auto ecarte = racine / "Orvane.ecarte-1";
  struct Cas {
    const char* nom;
    const wchar_t* sddl;  // null: nothing there
    bool deplace;         // the folder moved aside whole
  };
  const Cas cas[] = {
      {"clean machine", nullptr, false},
      {"the protected descriptor", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", false},
      {"everyone may add files", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::filesystem::remove_all(dossier);
    std::filesystem::remove_all(ecarte);
    if (c.sddl) {
      creerAvec(dossier, c.sddl);
      test::ecrireFichier(dossier / "relay.conf", "host=ici\r\n");
      EXPECT_EQ(ecritParTous(agent::examinerDossier(dossier)), c.deplace);
    }
    ASSERT_TRUE(agent::securiserDossierDonnees(dossier));
    const agent::EtatDossier etat = agent::examinerDossier(dossier);
    ASSERT_TRUE(etat.existe && etat.dossier);
    EXPECT_FALSE(ecritParTous(etat));
    EXPECT_EQ(std::filesystem::exists(ecarte), c.deplace);
    // This administrator wrote relay.conf: it is kept (copied back when the
    // folder itself went aside).
    if (c.sddl) {
      EXPECT_EQ(test::lireFichier(dossier / "relay.conf"), "host=ici\r\n");
    }
    ASSERT_TRUE(agent::securiserDossierDonnees(dossier));  // nothing more to do
    EXPECT_FALSE(std::filesystem::exists(racine / "Orvane.ecarte-2"));
  }
}

}  // namespace

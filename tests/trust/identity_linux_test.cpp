/*
 * Covers what is particular to Linux in storing the agent's identity: which environment variable
 * decides the folder, the access rights on disk, and folder names that are plain bytes. The
 * variables are pointed at temporary folders before the identity code is called, since it works
 * out its location from them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.h"
#include "trust/identity.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;

// LOCALAPPDATA first (the Windows name), then the XDG data folder when it is
// absolute, then ~/.local/share.
TEST(IdentityLinux, FolderResolutionOrder) {
  test::DossierTemporaire maison, xdg, local;
  const std::string m = maison.chemin().string(), x = xdg.chemin().string(),
                    l = local.chemin().string();
  // An empty LOCALAPPDATA counts as unset, and a relative XDG_DATA_HOME is passed over in favour
  // of HOME.
  const struct {
    std::optional<std::string> local, xdg, home;
    std::optional<std::string> attendu;
  } cas[] = {
      {l, x, m, l + "/Orvane"},
      {std::nullopt, x, m, x + "/Orvane"},
      {std::string(), x, m, x + "/Orvane"},
      {std::nullopt, std::string("relatif/donnees"), m, m + "/.local/share/Orvane"},
      {std::nullopt, std::nullopt, m, m + "/.local/share/Orvane"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.attendu.value_or("-"));
    // All three are set for each case, because a value inherited from the real session could
    // otherwise decide the answer.
    test::VariableEnvironnement a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg),
        h("HOME", c.home);
    EXPECT_EQ(fs::path(agent::Identity::dossier()), fs::path(*c.attendu));
  }
}

TEST(IdentityLinux, FileAndFolderAreOwnerOnly) {
  test::DossierLocalTemporaire local;
  fs::create_directories(local.orvane());
  // The folder exists beforehand and is open to everyone, so load_or_create must tighten it and
  // not merely create it well. chmod is used because, unlike a creation mode, it is not reduced by
  // the umask.
  ASSERT_EQ(::chmod(local.orvane().c_str(), 0777), 0);
  agent::Identity::load_or_create();
  struct stat st {};
  ASSERT_EQ(::stat(local.orvane().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((local.orvane() / "agent-identity.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Names that are not UTF-8 are bytes on Linux and must reach the disk as they are.
TEST(IdentityLinux, NonUtf8FolderNamesSurvive) {
  test::DossierTemporaire base;
  // The bytes ff and fe never occur in UTF-8, while c3 a9 is a valid sequence; any conversion of
  // the name would alter or reject the first two.
  const std::string bizarre = base.chemin().string() + "/d\xff\xfe-\xc3\xa9";
  test::VariableEnvironnement v("LOCALAPPDATA", bizarre);
  const auto a = agent::Identity::load_or_create();
  EXPECT_TRUE(fs::exists(fs::path(bizarre) / "Orvane" / "agent-identity.bin"));
  EXPECT_EQ(agent::Identity::charger()->secret, a.secret);
}

}  // namespace

/*
 * Checks how relay settings are parsed from text, where relay.conf and its siblings lie, and how
 * the change marker of that file behaves. Parsing works on a string alone, so its grammar is
 * covered by a table of texts and expected fields. The path and marker tests go through the real
 * path functions, which depend on the ProgramData variable, and the marker tests write a real file
 * there. That is why their fixture clears the file before and after.
 */
#include "agent/relay_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/journal_agent.h"
#include "support.h"

namespace {

using agent::RelayConfig;

struct CasTexte {
  const char* nom;
  // A std::string with an explicit length can hold zero bytes, which the UTF-16 case needs: 2 mark
  // bytes and 6 characters of 2 bytes make 14.
  std::string texte;
  std::string host;
  std::string token_protege;
  // Two outcomes must be told apart. An empty value or up to five zeros means the default 48103,
  // while text that is no valid port gives 0. The length counts before the value: 000080 is
  // refused for its six characters. 123456 must give 0 and not 57920, its value cut to 16 bits.
  std::uint16_t port;
};

TEST(RelayConfigTexte, Grammar) {
  const std::vector<CasTexte> cas = {
      {"empty", "", "", "", 48103},
      {"byte-order mark alone", "\xEF\xBB\xBF", "", "", 48103},
      {"byte-order mark then a key", "\xEF\xBB\xBFhost=relai.exemple", "relai.exemple", "", 48103},
      {"a mark not at the start is part of the key", "\n\xEF\xBB\xBFhost=x", "", "", 48103},
      {"blanks around key, equals and value", "  host \t=  relai.exemple \t\r\n", "relai.exemple",
       "", 48103},
      {"keys are case-sensitive", "Host=x\nPORT=1", "", "", 48103},
      {"last occurrence wins", "host=a\nhost=b\n", "b", "", 48103},
      {"a later empty value clears", "host=a\nhost=\n", "", "", 48103},
      {"lines ended by CR only", "host=a\rport=443\rtoken_protege=QUJD\r", "a", "QUJD", 443},
      {"CR LF and lone LF", "host=a\r\n\r\nport=444\n", "a", "", 444},
      {"no end on the last line", "port=8443", "", "", 8443},
      {"value keeps its own equals signs", "token_protege = QUJDRA== ", "", "QUJDRA==", 48103},
      {"no comment syntax: a hashed key is unknown", "# host=x\nhost=y # note", "y # note", "",
       48103},
      {"no plain token key", "token=clair\n", "", "", 48103},
      {"line without equals", "host relai\n", "", "", 48103},
      {"empty key", "=relai\n", "", "", 48103},
      {"unknown keys", "hote=a\nport_relai=1\n", "", "", 48103},
      {"UTF-16 text is not read", std::string("\xFF\xFEh\0o\0s\0t\0=\0a\0", 14), "", "", 48103},
      {"port 0", "port=0", "", "", 48103},
      {"port empty", "port=", "", "", 48103},
      {"port 00000", "port=00000", "", "", 48103},
      {"port 65535", "port=65535", "", "", 65535},
      {"port 65536", "port=65536", "", "", 0},
      {"port of six characters", "port=123456", "", "", 0},
      {"port 000080 has six characters", "port=000080", "", "", 0},
      {"port with blanks around", "port=  8080  ", "", "", 8080},
      {"port 80a", "port=80a", "", "", 0},
      {"port -1", "port=-1", "", "", 0},
      {"port +80", "port=+80", "", "", 0},
      {"port with a blank inside", "port=80 80", "", "", 0},
      {"port in hexadecimal", "port=0x50", "", "", 0},
      {"an invalid port then a valid one", "port=x\nport=9", "", "", 9},
  };
  for (const CasTexte& c : cas) {
    const RelayConfig r = agent::lireRelayConfigTexte(c.texte);
    EXPECT_EQ(r.host, c.host) << c.nom;
    EXPECT_EQ(r.token_protege, c.token_protege) << c.nom;
    EXPECT_EQ(r.port, c.port) << c.nom;
    // Parsing never fills the plain token: a "token" key is unknown, and a protected one is only
    // copied, not opened.
    EXPECT_EQ(r.token, "") << c.nom;
  }
}

TEST(RelayConfigTexte, UsableOnlyWithHostTokenAndPort) {
  RelayConfig r;
  EXPECT_FALSE(r.utilisable());
  r.host = "relai";
  EXPECT_FALSE(r.utilisable());
  // The port needs no assignment here because a new RelayConfig already holds a nonzero default.
  r.token = "t";
  EXPECT_TRUE(r.utilisable());
  r.port = 0;
  EXPECT_FALSE(r.utilisable());
}

TEST(RelayConfigTexte, Trim) {
  // Only space, tab, CR and LF are stripped, and only at the ends. A vertical tab or a zero byte
  // stays, and the latter needs the length argument to get into the string at all.
  const std::pair<std::string, std::string> cas[] = {
      {"", ""},         {" \t\r\n", ""},   {"a", "a"},          {"  a b  ", "a b"},
      {"\ta\r\n", "a"}, {"\va\v", "\va\v"}, {std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const auto& [entree, sortie] : cas) EXPECT_EQ(agent::detail::trim(entree), sortie);
}

TEST(RelayConfigEnvironnement, TrimmedValueOrNothing) {
  {
    test::VariableEnvironnement v("ORVANE_TEST_RELAI", std::string(" \tvaleur x \r\n"));
    EXPECT_EQ(agent::detail::env("ORVANE_TEST_RELAI"), "valeur x");
  }
  {
    // A value of blanks only gives the same empty result as a variable that is not set, so callers
    // need a single test for both.
    test::VariableEnvironnement v("ORVANE_TEST_RELAI", std::string("   "));
    EXPECT_EQ(agent::detail::env("ORVANE_TEST_RELAI"), "");
  }
  test::VariableEnvironnement v("ORVANE_TEST_RELAI", std::nullopt);
  EXPECT_EQ(agent::detail::env("ORVANE_TEST_RELAI"), "");
}

// Native path strings are wide on Windows and narrow on Linux. Converting through path lets the
// test join them to the separator on both.
std::filesystem::path::string_type natif(const std::string& s) {
  return std::filesystem::path(s).native();
}

TEST(RelayConfigChemins, InTheLogFolderAndSiblingsBesideIt) {
  const auto chemin = agent::detail::relayConfigPath();
  EXPECT_EQ(chemin.filename(), "relay.conf");
  EXPECT_EQ(chemin.parent_path(), cheminJournalAgent().parent_path());
  for (const char* nom : {"relay-empreinte.conf", "encodage.conf", "sorties-coupees.txt"}) {
    const auto voisin = agent::detail::cheminVoisin(nom);
    EXPECT_EQ(voisin.parent_path(), chemin.parent_path()) << nom;
    EXPECT_EQ(voisin.filename(), nom);
  }
  // With neither data folder readable, relay.conf lies at the root and its
  // siblings after the single separator.
  const auto sep = std::filesystem::path::preferred_separator;
  std::filesystem::path::string_type seul(1, sep);
  // Compares native strings because path equality works element by element and could overlook a
  // doubled separator.
  EXPECT_EQ(agent::detail::cheminVoisin(seul + natif("relay.conf"), "encodage.conf").native(),
            seul + natif("encodage.conf"));
}

TEST(RelayConfigChemins, FollowsProgramDataAtEveryCall) {
  const auto journal = cheminJournalAgent();  // fixed once per process, before the changes
  test::DossierTemporaire autre;
  {
    test::VariableEnvironnement v("ProgramData", autre.chemin().string());
    EXPECT_EQ(agent::detail::relayConfigPath(), autre.chemin() / "Orvane" / "relay.conf");
  }
  test::VariableEnvironnement v("ProgramData", std::nullopt);
  const auto sansProgramData = agent::detail::relayConfigPath();
  EXPECT_EQ(sansProgramData.filename(), "relay.conf");
  EXPECT_EQ(sansProgramData.parent_path().filename(), "Orvane");
  // The journal keeps the folder chosen at its first use, while the relay path is worked out again
  // without ProgramData and so ends up elsewhere.
  EXPECT_NE(sansProgramData.parent_path(), journal.parent_path());
}

class RelayConfigTemoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(agent::detail::relayConfigPath().parent_path());
    std::error_code ec;
    std::filesystem::remove(agent::detail::relayConfigPath(), ec);
  }
  // Both ends need the same state, the folder present and no relay.conf in it, so SetUp serves
  // twice.
  void TearDown() override { SetUp(); }
};

TEST_F(RelayConfigTemoin, ChangesWhenTheFileChanges) {
  const auto chemin = agent::detail::relayConfigPath();
  EXPECT_EQ(agent::temoinRelayConfig(), "");

  test::ecrireFichier(chemin, "host=a\n");
  // Later writes are stamped relative to this time, since two quick writes could otherwise get the
  // same time on a coarse file clock.
  const auto quand = std::filesystem::last_write_time(chemin);
  const std::string cree = agent::temoinRelayConfig();
  EXPECT_NE(cree, "");
  // Four plain decimal numbers joined by colons.
  int colons = 0;
  for (char c : cree) {
    if (c == ':') ++colons;
    else EXPECT_TRUE(c >= '0' && c <= '9') << cree;
  }
  EXPECT_EQ(colons, 3) << cree;
  // Without a change the marker must stay equal, or a caller comparing markers would see a change
  // at each call.
  EXPECT_EQ(agent::temoinRelayConfig(), cree);

  // Same size, a later write: only the write-time part tells them apart.
  test::ecrireFichier(chemin, "host=b\n");
  std::filesystem::last_write_time(chemin, quand + std::chrono::seconds(2));
  const std::string reecrit = agent::temoinRelayConfig();
  EXPECT_NE(reecrit, cree);
  // The inner find gives the first colon and the outer one the second, so "1:2:3:4" is cut to
  // "1:2". These first two numbers must survive a rewrite of the same size.
  EXPECT_EQ(reecrit.substr(0, reecrit.find(':', reecrit.find(':') + 1)),
            cree.substr(0, cree.find(':', cree.find(':') + 1)));

  test::ecrireFichier(chemin, "host=bb\n");
  // The write time is set to that of the previous version, so only the size differs: 8 bytes
  // instead of 7.
  std::filesystem::last_write_time(chemin, quand + std::chrono::seconds(2));
  EXPECT_NE(agent::temoinRelayConfig(), reecrit);

  std::filesystem::remove(chemin);
  EXPECT_EQ(agent::temoinRelayConfig(), "");
}

}  // namespace

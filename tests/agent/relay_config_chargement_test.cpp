// Loading relay.conf: the file, the protected token (DPAPI on Windows, the
// protection stand-in on Linux) and the environment overrides.
#include <gtest/gtest.h>

#include <mbedtls/base64.h>

#include <string>
#include <vector>

#include "agent/relay_config.h"
#include "support.h"
#include "agent/protection.h"
#include "trust_dossier_local.h"

namespace {

// The first call has no room to write and only reports the size needed, which counts a final zero
// byte. The second call writes the text and sets n to its length without that byte, so the resize
// drops it. Three octets give 5, then 4.
std::string base64(const std::vector<std::uint8_t>& octets) {
  std::size_t n = 0;
  mbedtls_base64_encode(nullptr, 0, &n, octets.data(), octets.size());
  std::string texte(n, '\0');
  EXPECT_EQ(mbedtls_base64_encode(reinterpret_cast<unsigned char*>(texte.data()), texte.size(), &n,
                                  octets.data(), octets.size()),
            0);
  texte.resize(n);
  return texte;
}

std::vector<std::uint8_t> proteger(const std::string& clair) {
  std::vector<std::uint8_t> blob;
  EXPECT_TRUE(protection::proteger(reinterpret_cast<const std::uint8_t*>(clair.data()),
                                   clair.size(), u"orvane relay", blob));
  return blob;
}

class ChargementRelayConfig : public ::testing::Test {
 protected:
  // A relay.conf left by an earlier run would change the results. The error_code overload keeps an
  // absent file from throwing.
  void SetUp() override {
    std::filesystem::create_directories(fichier.parent_path());
    std::error_code ec;
    std::filesystem::remove(fichier, ec);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(fichier, ec);
  }
  test::DossierLocalTemporaire compte;  // where the Linux stand-in keeps its key
  // The three overrides start out unset, so values from the developer's own environment cannot
  // reach a test.
  test::VariableEnvironnement hote{"ORVANE_RELAY_HOST", std::nullopt};
  test::VariableEnvironnement jeton{"ORVANE_RELAY_TOKEN", std::nullopt};
  test::VariableEnvironnement port{"ORVANE_RELAY_PORT", std::nullopt};
  const std::filesystem::path fichier = agent::detail::relayConfigPath();
};

TEST_F(ChargementRelayConfig, NothingConfigured) {
  const agent::RelayConfig r = agent::loadRelayConfig();
  EXPECT_EQ(r.host, "");
  EXPECT_EQ(r.token, "");
  EXPECT_EQ(r.token_protege, "");
  EXPECT_EQ(r.port, 48103);
  EXPECT_FALSE(r.utilisable());
}

TEST_F(ChargementRelayConfig, ProtectedTokenRoundTrip) {
  // The blanks and the line end lie inside the protected text, so the expected token shows that
  // trimming happens after opening.
  const std::string b64 = base64(proteger("  jeton-7f3a \r\n"));
  // The \xBF escape ends where it should only because h is not a hexadecimal digit.
  test::ecrireFichier(fichier, "\xEF\xBB\xBFhost = relai.exemple\r\ntoken_protege = " + b64 +
                                   "\r\nport=8443\r\n");
  const agent::RelayConfig r = agent::loadRelayConfig();
  EXPECT_EQ(r.host, "relai.exemple");
  EXPECT_EQ(r.token, "jeton-7f3a");
  EXPECT_EQ(r.token_protege, b64);
  EXPECT_EQ(r.port, 8443);
  EXPECT_TRUE(r.utilisable());
}

TEST_F(ChargementRelayConfig, UnreadableProtectedTokenIsKeptButNotOpened) {
  std::vector<std::uint8_t> abime = proteger("jeton");
  // The flip is made before encoding, so the base64 stays well formed and the failure comes from
  // opening the blob.
  abime[abime.size() / 2] ^= 0x01;
  // The cases fail at different stages: decoding, opening, or finding nothing left after the trim.
  // In each one the configured text is still reported unchanged in token_protege while token stays
  // empty.
  const std::pair<const char*, std::string> cas[] = {
      {"damaged blob", base64(abime)},
      {"not base64", "!!!pas du base64!!!"},
      {"protects only blanks", base64(proteger(" \t\r\n "))},
      {"empty blob", "===="},
  };
  for (const auto& [nom, texte] : cas) {
    test::ecrireFichier(fichier, "host=relai\ntoken_protege=" + texte + "\n");
    const agent::RelayConfig r = agent::loadRelayConfig();
    EXPECT_EQ(r.token, "") << nom;
    EXPECT_EQ(r.token_protege, texte) << nom;
    EXPECT_FALSE(r.utilisable()) << nom;
  }
}

TEST_F(ChargementRelayConfig, EnvironmentWinsOverTheFile) {
  test::ecrireFichier(fichier,
                      "host=du-fichier\ntoken_protege=" + base64(proteger("jeton-fichier")) +
                          "\nport=1000\n");
  {
    // These objects shadow the fixture's unset variables for one block only. The next block relies
    // on their end of scope to see the file's host and token again.
    test::VariableEnvironnement h("ORVANE_RELAY_HOST", std::string("  de-l-env \t"));
    test::VariableEnvironnement t("ORVANE_RELAY_TOKEN", std::string("jeton-env"));
    test::VariableEnvironnement p("ORVANE_RELAY_PORT", std::string(" 2000 "));
    const agent::RelayConfig r = agent::loadRelayConfig();
    EXPECT_EQ(r.host, "de-l-env");
    EXPECT_EQ(r.token, "jeton-env");
    EXPECT_EQ(r.port, 2000);
  }
  {
    // Blanks only are absent: the file's port stays.
    test::VariableEnvironnement p("ORVANE_RELAY_PORT", std::string(" \t "));
    const agent::RelayConfig r = agent::loadRelayConfig();
    EXPECT_EQ(r.host, "du-fichier");
    EXPECT_EQ(r.token, "jeton-fichier");
    EXPECT_EQ(r.port, 1000);
  }
  {
    // Text that is not blank overrides the file even when it is no number: the result is 0, not
    // the file's 1000, and port 0 makes the configuration unusable.
    test::VariableEnvironnement p("ORVANE_RELAY_PORT", std::string("x"));
    EXPECT_EQ(agent::loadRelayConfig().port, 0);
  }
}

// SetUp has removed the file, so the host and token come from the environment and the port is the
// default.
TEST_F(ChargementRelayConfig, EnvironmentAloneIsUsable) {
  test::VariableEnvironnement h("ORVANE_RELAY_HOST", std::string("relai"));
  test::VariableEnvironnement t("ORVANE_RELAY_TOKEN", std::string("jeton"));
  const agent::RelayConfig r = agent::loadRelayConfig();
  EXPECT_TRUE(r.utilisable());
  EXPECT_EQ(r.port, 48103);
}

TEST_F(ChargementRelayConfig, ReadingStopsPast64KiB) {
  // Full lines of padding up to a given offset, then "host=...".
  auto jusqua = [](std::size_t offset) {
    // An early host line gives the reader something to fall back on, so "tot" means the later line
    // was not read.
    std::string s = "host=tot\n";
    while (s.size() + 100 < offset) s += std::string(99, '#') + "\n";
    // Lands exactly on the offset. For 65000 the loop stops at 64909 bytes, leaving 90 signs and a
    // newline. The loop always leaves 1 to 100 bytes, so the subtraction cannot wrap.
    s += std::string(offset - s.size() - 1, '#') + "\n";
    return s;
  };
  struct Cas {
    std::size_t offset;  // where the last host line starts
    const char* attendu;
  };
  // 64 reads of 1024 bytes, then the text holds more than 65,535 bytes.
  const Cas cas[] = {{65000, "tardif"}, {65536, "tot"}, {70000, "tot"}, {65530, "t"}};
  for (const Cas& c : cas) {
    // The trailing padding makes the file run past the limit in each case, even when the last host
    // line lies before it.
    test::ecrireFichier(fichier, jusqua(c.offset) + "host=tardif\n" + std::string(5000, '#'));
    EXPECT_EQ(agent::loadRelayConfig().host, c.attendu) << c.offset;
  }
}

TEST_F(ChargementRelayConfig, UntrustedFolderIgnoresTheFileNotTheEnvironment) {
  test::ecrireFichier(fichier, "host=plante\nport=1\n");
  test::VariableEnvironnement t("ORVANE_RELAY_TOKEN", std::string("jeton"));
  // The same file is loaded twice and only the flag differs, so the second result proves that the
  // file was readable and that the flag alone kept it out.
  agent::RelayConfig r = agent::detail::chargerDepuis(fichier, false);
  EXPECT_EQ(r.host, "");
  EXPECT_EQ(r.port, 48103);
  EXPECT_EQ(r.token, "jeton");
  r = agent::detail::chargerDepuis(fichier, true);
  EXPECT_EQ(r.host, "plante");
  EXPECT_EQ(r.port, 1);
}

}  // namespace

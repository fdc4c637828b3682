// The pin file, the key text, and what a session does before any network.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "network/tls_relai.h"
#include "agent/relay_config.h"
#include "support.h"

namespace {

const std::string kPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A line counts only if it starts with exactly "empreinte=", without indentation or other
// capitals, and its value starts with "sha256//". The first such line wins, even after an unusable
// one. A leading UTF-8 byte order mark is skipped, and trailing spaces and CRs are cut. What
// follows the prefix is not validated: an inner space or nothing at all is returned as it stands.
TEST(FichierEmpreinte, Regles) {
  const std::pair<std::string, std::string> cas[] = {
      {"empreinte=" + kPin, kPin},
      {"empreinte=" + kPin + "\n", kPin},
      {"empreinte=" + kPin + "\r\n", kPin},
      {"empreinte=" + kPin + "   \r \r\n", kPin},
      {"\xEF\xBB\xBF" "empreinte=" + kPin, kPin},
      {"# commentaire\n\nautre=1\nempreinte=" + kPin, kPin},
      {" empreinte=" + kPin, ""},
      {"Empreinte=" + kPin, ""},
      {"empreinte = " + kPin, ""},
      {"empreinte=sha1//x\nempreinte=" + kPin, kPin},
      {"empreinte=" + kPin + "\nempreinte=sha256//autre", kPin},
      {"empreinte=sha256//a b", "sha256//a b"},
      {"empreinte=sha256//", "sha256//"},
      {"empreinte=", ""},
      {"", ""},
      {"\r\n\r\n", ""},
      {"x\rempreinte=" + kPin, ""},  // CR alone does not end a line
  };
  for (const auto& [contenu, attendu] : cas) EXPECT_EQ(agent::tls::empreinteDuFichier(contenu), attendu) << contenu;
  EXPECT_EQ(agent::tls::empreinteDuFichier("a\nempreinte=" + kPin + "\n"),
            agent::tls::empreinteDuFichier("a\r\nempreinte=" + kPin + "\r\n"));
}

// The pin is read from disk at each call, so a rewritten file takes effect without a restart. A
// missing file gives an empty pin.
TEST(FichierEmpreinte, LuAFraisABesideRelayConf) {
  const auto fichier = agent::detail::cheminEmpreinte();
  EXPECT_EQ(fichier.parent_path(), agent::detail::relayConfigPath().parent_path());
  EXPECT_EQ(fichier.filename(), "relay-empreinte.conf");
  EXPECT_EQ(std::filesystem::path(agent::detail::relayEmpreintePath()), fichier);
  std::filesystem::create_directories(fichier.parent_path());
  // Does not throw when the file is absent, so the test starts from the same state either way.
  std::filesystem::remove(fichier);
  EXPECT_EQ(agent::empreinteRetenue(), "");
  test::ecrireFichier(fichier, "empreinte=" + kPin + "\r\n");
  EXPECT_EQ(agent::empreinteRetenue(), kPin);
  test::ecrireFichier(fichier, "empreinte=sha256//autre\n");
  EXPECT_EQ(agent::empreinteRetenue(), "sha256//autre");
  std::filesystem::remove(fichier);
}

TEST(EmpreinteCle, Sha256EnBase64) {
  // SHA-256("abc"), RFC 6234.
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  EXPECT_EQ(agent::tls::empreinteCle(abc, 3), "sha256//ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // The prefix has 8 characters and a 32-byte digest takes 44 in base64, padding included: 52.
  EXPECT_EQ(agent::tls::empreinteCle(abc, 3).size(), 52u);
}

// Without a pin the session refuses before it touches the transport. The callbacks count their
// calls to prove it, and afterwards writing fails and reading gives -1.
TEST(SessionTls, SansCleRetenueRienNEstEchange) {
  int envois = 0, receptions = 0;
  agent::tls::Canal canal;
  canal.envoyer = [&](const std::uint8_t*, std::size_t n) { ++envois; return static_cast<std::int32_t>(n); };
  canal.recevoir = [&](std::uint8_t*, std::size_t) { ++receptions; return 0; };
  agent::tls::Session s;
  EXPECT_EQ(s.ouvrir(std::move(canal), "relai", ""), agent::tls::Session::aucuneCleRetenue);
  EXPECT_EQ(envois + receptions, 0);
  const std::uint8_t x = 1;
  EXPECT_FALSE(s.ecrireTout(&x, 1));
  std::uint8_t b[4];
  EXPECT_EQ(s.lire(b, 4), -1);
}

TEST(SessionTls, TransportQuiEchoueDonneEchecDePoigneeDeMain) {
  // The cases are a send that fails, a peer that closes (0 bytes received) and a receive that
  // fails. Only the sign of envoi matters: 1 << 20 merely stands for success, and the callback
  // then reports all n bytes as sent.
  struct Cas {
    std::int32_t envoi;
    std::int32_t reception;
  } cas[] = {{-1, 0}, {1 << 20, 0}, {1 << 20, -1}};
  for (const Cas& c : cas) {
    agent::tls::Canal canal;
    canal.envoyer = [&](const std::uint8_t*, std::size_t n) {
      return c.envoi < 0 ? c.envoi : static_cast<std::int32_t>(n);
    };
    canal.recevoir = [&](std::uint8_t*, std::size_t) { return c.reception; };
    agent::tls::Session s;
    EXPECT_EQ(s.ouvrir(std::move(canal), "relai", kPin), agent::tls::Session::echecPoigneeDeMain);
    // The handshake stopped before any server certificate arrived, so there is no key to report.
    EXPECT_EQ(s.empreinteVue(), "");
    const std::uint8_t x = 1;
    EXPECT_FALSE(s.ecrireTout(&x, 1));
  }
}

}  // namespace

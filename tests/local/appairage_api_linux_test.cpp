// Pairing end to end through the local API: a phone and its companion written
// independently in Python (tools/telephone_api_locale.py: CPace with the
// Elligator map of @noble/curves, cards, tasks key, succession, workstation
// proof recomputed with python3-cryptography) against the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "agent/relay_config.h"
#include "serveur_api.h"
#include "support.h"
#include "trust_python.h"

namespace {

const std::string kCleRelais = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A stand-in for the reachability subsystem's pin-file reader: the value of
// the first "empreinte=" line.
std::string empreinteDuFichierDeTest(std::string_view contenu) {
  const auto i = contenu.find("empreinte=");
  if (i == std::string_view::npos) return {};
  auto v = contenu.substr(i + 10);
  return std::string(v.substr(0, v.find_first_of("\r\n")));
}

class AppairageApi : public ::testing::TestWithParam<const char*> {
 protected:
  test::VariableEnvironnement compte{"ORVANE_COMPTE_DU_SERVICE",
                                     "S-1-22-1-" + std::to_string(geteuid())};
};

TEST_P(AppairageApi, PhoneWrittenFromTheProtocolPairsThroughTheApi) {
  const std::string modules = std::string(ORVANE_DEPS_DIR) + "/npm/node_modules";
  if (!std::filesystem::exists(modules + "/@noble/curves"))
    GTEST_SKIP() << "@noble/curves absent from the dependency cache";
  const auto pin = agent::detail::cheminVoisin("relay-empreinte.conf");
  std::filesystem::create_directories(pin.parent_path());
  test::ecrireFichier(pin, "# epingle\r\nempreinte=" + kCleRelais + "\r\n");
  api_locale::Services services;
  services.empreinteDuFichier = empreinteDuFichierDeTest;
  test::ServeurApiEnFond s({}, services);
  ASSERT_TRUE(s.pret());
  const std::string cmd = "/usr/bin/python3 " + test::outil("telephone_api_locale.py") + " " +
                          std::to_string(s.port()) + " " + modules + " " +
                          test::outil("oracle_elligator.mjs") + " " + GetParam() + " '" +
                          kCleRelais + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string sortie;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) sortie.append(b, n);
  EXPECT_EQ(pclose(f), 0) << sortie;
  EXPECT_EQ(sortie, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AppairageApi,
                         ::testing::Values("code", "qr", "mauvais_code", "succession", "preuve"));

}  // namespace

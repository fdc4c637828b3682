// The pacing loop and its configuration lines, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "network/directory_client.h"
#include "trust/identity.h"

namespace {

using agent::RelayConfig;
using agent::annuaire::Suivi;
using agent::annuaire::noterTour;

// Runs the pacing loop and its configuration notes with no network and no real waiting. noterTour
// is called directly with a Suivi that remembers the last relay noted, so the order of calls
// within a test matters. For agent::annuaire::tourner, lambdas supply the configuration, the
// stamp, the cycle, the sleep and the log; in most tests the sleep advances a millisecond counter,
// and clearing running from a cycle or a sleep is what ends the loop. DirectoryClient::run is
// driven the same way, with its identity loader and its sleep replaced.
RelayConfig conf(const std::string& host, const std::string& token, std::uint16_t port,
                 const std::string& protege = "") {
  RelayConfig c;
  c.host = host;
  c.token = token;
  c.port = port;
  c.token_protege = protege;
  return c;
}

TEST(NoterTour, LignesDeConfiguration) {
  Suivi s;
  EXPECT_EQ(noterTour(s, conf("a", "t", 48103)), "directory: relai a:48103");
  EXPECT_EQ(noterTour(s, conf("a", "t", 48103)), "");
  EXPECT_EQ(noterTour(s, conf("b", "t", 9)), "directory: relai b:9 (au lieu de a:48103)");
  EXPECT_EQ(noterTour(s, conf("b", "", 9)),
            "directory: aucun relai utilisable (pas encore de jeton : le poste ne s'est pas presente "
            "au relai) - relay.conf surveille");
  // Turning unusable empties the remembered host. That is why the return to b:9 below is noted as
  // a plain relay line, without "au lieu de".
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(noterTour(s, conf("", "", 9)), "");  // another reason, still unusable
  EXPECT_EQ(noterTour(s, conf("b", "t", 9)), "directory: relai b:9");

  // An empty token has two reasons: with token_protege filled, the stored token could not be read
  // here; with both empty, no token was ever received.
  const std::pair<RelayConfig, std::string> raisons[] = {
      {conf("", "t", 1), "relay.conf absent ou sans adresse du relai"},
      {conf("h", "t", 0), "port du relai invalide dans relay.conf"},
      {conf("h", "", 1, "AQID"), "jeton protege illisible sur ce poste"},
      {conf("h", "", 1), "pas encore de jeton : le poste ne s'est pas presente au relai"},
  };
  for (const auto& [c, raison] : raisons) {
    // A fresh Suivi per row is needed, since a second unusable configuration in a row returns ""
    // whatever its reason.
    Suivi neuf;
    EXPECT_EQ(noterTour(neuf, c), "directory: aucun relai utilisable (" + raison + ") - relay.conf surveille");
  }
}

// A world for tourner: a clock moved by the sleeps, a stamp and a
// configuration that tests change at given times.
struct Monde {
  std::atomic<bool> running{true};
  std::int64_t maintenantMs = 0;
  // At -1 the stamp stays "avant" for the whole run.
  std::int64_t editionMs = -1;  // relay.conf changes at this time
  RelayConfig config = conf("relai", "t", 48103);
  std::vector<std::int64_t> cycles;  // when each cycle ran
  // Cycles past the end of this list return false, so an empty list makes every cycle fail.
  std::vector<bool> resultats;       // what each cycle returns, in order
  std::vector<std::string> lignes;
  int maxCycles = 3;

  void tourner(std::int32_t attente) {
    agent::annuaire::tourner(
        running, [&] { return config; },
        [&] { return std::string(editionMs >= 0 && maintenantMs >= editionMs ? "apres" : "avant"); },
        [&](const RelayConfig&) {
          cycles.push_back(maintenantMs);
          // The push above comes first, so size() is the rank of this cycle counted from 1: the
          // first cycle reads resultats[0].
          const bool r = cycles.size() <= resultats.size() ? resultats[cycles.size() - 1] : false;
          if (static_cast<int>(cycles.size()) >= maxCycles) running = false;
          return r;
        },
        [&](std::uint32_t ms) {
          // The length of one sleep bounds how late a stop or an edited relay.conf is noticed.
          EXPECT_LE(ms, 500u);
          maintenantMs += ms;
          // Ends a loop that keeps sleeping without reaching maxCycles, after 10,000 s of fake
          // time.
          if (maintenantMs > 10'000'000) running = false;
        },
        [&](const std::string& l) { lignes.push_back(l); }, attente);
  }
};

TEST(Tourner, UnCycleReussiEnchaineSansAttente) {
  Monde m;
  m.resultats = {true, true, true};
  m.tourner(20000);
  EXPECT_EQ(m.cycles, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(m.lignes, (std::vector<std::string>{"directory: relai relai:48103"}));
}

TEST(Tourner, UnEchecAttend20s) {
  Monde m;
  m.tourner(20000);
  EXPECT_EQ(m.cycles, (std::vector<std::int64_t>{0, 20000, 40000}));
}

TEST(Tourner, UneEditionDeRelayConfAbregeLAttenteEnMoinsDe500ms) {
  Monde m;
  m.maxCycles = 2;
  // Just past a multiple of 500: with slices of 500 ms the clock reads 3000, still "avant", then
  // 3500, and the second cycle runs there instead of at 20000.
  m.editionMs = 3000 + 1;
  m.tourner(20000);
  ASSERT_EQ(m.cycles.size(), 2u);
  EXPECT_GT(m.cycles[1], 3001);
  EXPECT_LE(m.cycles[1], 3001 + 500);
}

TEST(Tourner, AttenteNulleOuNegativeEnchaine) {
  for (const std::int32_t attente : {0, -5}) {
    Monde m;
    // resultats is empty, so these cycles fail; the missing gaps come from attente alone.
    m.tourner(attente);
    EXPECT_EQ(m.cycles, (std::vector<std::int64_t>{0, 0, 0}));
  }
}

TEST(Tourner, ConfigurationInutilisableRelueToutesLes2sEtNoteeUneFois) {
  Monde m;
  m.config = conf("", "", 48103);
  std::int64_t bascule = 0;
  agent::annuaire::tourner(
      m.running, [&] {
        // Usable again after an hour of being unusable.
        if (m.maintenantMs >= 3'600'000) {
          if (!bascule) bascule = m.maintenantMs;
          return conf("relai", "t", 48103);
        }
        return m.config;
      },
      [] { return std::string("x"); },
      [&](const RelayConfig&) {
        m.cycles.push_back(m.maintenantMs);
        m.running = false;
        return true;
      },
      [&](std::uint32_t ms) { m.maintenantMs += ms; }, [&](const std::string& l) { m.lignes.push_back(l); },
      20000);
  // An hour at one reread every 2 s is 1800 unusable turns, yet they leave a single line.
  ASSERT_EQ(m.lignes.size(), 2u);
  EXPECT_NE(m.lignes[0].find("aucun relai utilisable"), std::string::npos);
  EXPECT_EQ(m.lignes[1], "directory: relai relai:48103");
  EXPECT_EQ(m.maintenantMs % 2000, 0);
  EXPECT_EQ(m.cycles, (std::vector<std::int64_t>{3'600'000}));
}

TEST(Tourner, ArretPendantLAttente) {
  Monde m;
  int tranches = 0;
  agent::annuaire::tourner(
      m.running, [&] { return m.config; }, [] { return std::string(); },
      [&](const RelayConfig&) { return false; },
      [&](std::uint32_t) {
        // The clock is left alone here. Stopping at exactly three slices shows that running is
        // checked between slices, not only once the 20 s are over.
        if (++tranches == 3) m.running = false;
      },
      [](const std::string&) {}, 20000);
  EXPECT_EQ(tranches, 3);
}

TEST(DirectoryRun, IdentiteIndisponibleReessayeeSansFinirLeProcessus) {
  agent::DirectoryClient c;
  c.running = true;
  int essais = 0;
  std::uint32_t dormi = 0;
  c.chargerIdentite = [&]() -> agent::Identity {
    ++essais;
    throw std::runtime_error("fichier verrouille");
  };
  c.dormir = [&](std::uint32_t ms) {
    dormi += ms;
    EXPECT_LE(ms, 250u);
    // Three failed loads, each followed by 20,000 ms of sleep in slices of at most 250, reach
    // 60,000; clearing running during the third wait prevents a fourth attempt.
    if (dormi >= 3 * 20000) c.running = false;
  };
  c.relayConfig = [] { return RelayConfig{}; };
  c.run();
  EXPECT_EQ(essais, 3);
  EXPECT_EQ(dormi, 60000u);
}

}  // namespace

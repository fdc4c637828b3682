// The command loop on its production socket over real loopback datagrams:
// Debian's coturn as the relay's STUN server, turnutils_stunclient as a STUN
// client of the PC, and the test phone (tools/test_phone.py) on both of its
// paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "boucle_telephone.h"
#include "fake_session_entourage.h"
#include "session/boucle_commandes.h"
#include "session/entree_distante.h"
#include "session/messages_commande.h"
#include "session/prise_commandes.h"
#include "support.h"
#include "relai_test.h"
#include "trust_python.h"

extern char** environ;

namespace {

using session::AdresseIpv4;

std::unique_ptr<session::PriseCommandes> ouvrirLocale(std::uint16_t port, unsigned long& erreur) {
  return session::ouvrirPriseCommandes(port, erreur);
}

std::uint16_t portLibre() {
  unsigned long e = 0;
  auto p = ouvrirLocale(0, e);
  return p ? p->portLocal() : 0;
}

constexpr std::uint64_t kSession = 0x0102030405060708ULL;

struct Fixture : test::BoucleSurPrise {
  Fixture(std::uint16_t portRelais, std::uint16_t portStun)
      : BoucleSurPrise(kSession, portRelais, ouvrirLocale, portStun) {}
};

pid_t lancerProgramme(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(BoucleLocale, CoturnGivesTheReflexiveCandidate) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  const std::uint16_t port = portLibre();
  const pid_t coturn = lancerProgramme({"/usr/bin/turnserver", "--stun-only", "-n",
                                        "--listening-ip", "127.0.0.1", "-p", std::to_string(port),
                                        "--no-cli", "--log-file", "stdout"});
  ASSERT_GT(coturn, 0);
  // coturn needs a moment to listen; the loop's 2-second window covers it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Fixture f(40000, port);
  ASSERT_TRUE(f.ouvrir());
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (f.s->reflexiveCandidates().empty() && std::chrono::steady_clock::now() < fin) f.b->tour();
  ::kill(coturn, SIGTERM);
  ::waitpid(coturn, nullptr, 0);
  const auto r = f.s->reflexiveCandidates();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, ice::CandidateType::srflx);
  EXPECT_EQ(r[0].address, "127.0.0.1");
  EXPECT_NE(r[0].port, 0);
}

TEST(BoucleLocale, TurnutilsStunclientGetsItsOwnAddressBack) {
  if (::access("/usr/bin/turnutils_stunclient", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  Fixture f(40000, 9);
  ASSERT_TRUE(f.ouvrir());
  // Checks are answered only while the session is armed and punching.
  std::array<std::uint8_t, 32> cle{};
  cle.fill(0x44);
  f.s->arm(cle.data(), cle.data(), 1, 2, cle.data());
  const std::uint16_t lie = f.portLie();
  f.lancer();
  const std::string cmd = "/usr/bin/turnutils_stunclient -p " + std::to_string(lie) + " 127.0.0.1 2>&1";
  std::string sortie;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char ligne[512];
    while (std::fgets(ligne, sizeof ligne, p)) sortie += ligne;
    ::pclose(p);
  }
  f.arreter();
  EXPECT_NE(sortie.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << sortie;
  EXPECT_GE(f.b->compteurs().stunRepondus, 1u);
}

// The phone's replies: the list of PC messages it recorded.
std::string messages(test::PairPython& tel) {
  tel.ecrireLigne(R"({"op":"messages"})");
  return tel.lireLigne().value_or("");
}

TEST(BoucleLocale, TestPhoneRelayThenDirectThenBackAfterSilence) {
  // The phone's relay-side socket plays the relay's command port.
  const std::uint16_t relais = portLibre();
  ASSERT_NE(relais, 0);
  Fixture f(relais, 9);
  ASSERT_TRUE(f.ouvrir());
  const std::uint16_t lie = f.portLie();

  test::PairPython phone(test::outil("test_phone.py"),
                         {"--agent", "127.0.0.1:" + std::to_string(lie), "--session",
                          std::to_string(kSession), "--relay-bind",
                          "127.0.0.1:" + std::to_string(relais)});
  ASSERT_TRUE(phone.lance());
  ASSERT_FALSE(phone.lireLigne().value_or("").empty());
  std::array<std::uint8_t, 32> a{}, b{}, r{};
  a.fill(0x11);
  b.fill(0x22);
  r.fill(0x33);
  f.s->arm(a.data(), b.data(), 0xAAAA, 0xBBBB, r.data());
  phone.ecrireLigne(R"({"op":"keys","send":")" + std::string(64, '2') + R"(","recv":")" +
                    std::string(64, '1') + R"(","id_phone":48059,"id_pc":43690,"routing_key":")" +
                    std::string(64, '3') + R"("})");
  ASSERT_EQ(phone.lireLigne().value_or(""), R"({"ok": true})");
  f.lancer();
  const auto attendre = [&](const std::string& json) {
    phone.ecrireLigne(json);
    return phone.lireLigne().value_or("");
  };
  // Relay first: the status arrives at the relay socket with its routing tag.
  EXPECT_EQ(attendre(R"({"op":"wait","kind":7,"count":1,"via":"relay","timeout_ms":3000})"),
            R"({"count": 1})");
  EXPECT_NE(messages(phone).find(R"("via": "relay", "channel": 1, "kind": 7, "seq": 1)"),
            std::string::npos);
  EXPECT_NE(messages(phone).find(R"("tag": "relay")"), std::string::npos);
  // One key message by both paths, with one sequence number: applied once.
  attendre(R"({"op":"send","via":"direct","kind":4,"payload":"41000000000000","seq":1})");
  attendre(R"({"op":"send","via":"relay","kind":4,"payload":"41000000000000","seq":1})");
  attendre(R"({"op":"send","via":"direct","kind":4,"payload":"41000100000000","seq":2})");
  attendre(R"({"op":"hello","via":"direct"})");
  // Direct now: statuses come straight, with 16 zero bytes for a tag.
  EXPECT_EQ(attendre(R"({"op":"wait","kind":7,"count":1,"via":"direct","timeout_ms":3000})"),
            R"({"count": 1})");
  EXPECT_NE(messages(phone).find(R"("via": "direct", "channel": 1, "kind": 7)"), std::string::npos);
  EXPECT_NE(messages(phone).find(R"("tag": "zero")"), std::string::npos);
  // Silent on the direct path for more than 3 s: copies come through the relay too.
  const std::string avant = messages(phone);
  const int relaisAvant = test::occurrences(avant, R"("via": "relay", "channel": 1, "kind": 7)");
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  const int relaisApres =
      test::occurrences(messages(phone), R"("via": "relay", "channel": 1, "kind": 7)");
  EXPECT_GE(relaisApres - relaisAvant, 1);
  f.arreter();
  EXPECT_EQ(f.entree->liste(), (std::vector<std::string>{"4#1", "4#2", "15#3", "16#4"}));
  EXPECT_EQ(f.s->formatsApp, 3);
  EXPECT_TRUE(f.s->capaciteAnnoncee);
  EXPECT_EQ(f.b->compteurs().doublons, 1u);
  phone.ecrireLigne(R"({"op":"quit"})");
  phone.terminer();
}

}  // namespace

namespace {

// Sessions started and stopped back to back, each with its command thread
// live on its own socket: the stop joins the loop wherever it is.
TEST(BoucleLocale, RepeatedStartAndStopWithALiveLoop) {
  for (int i = 0; i < 10; ++i) {
    session::Entourage e;
    e.ouvrirCommandes = ouvrirLocale;
    e.portCommandesLocal = 0;
    e.portStun = 9;
    e.corpsVideo = [](StreamSession& s) {
      while (s.patienter(std::chrono::minutes(1))) {
      }
    };
    auto s = std::make_unique<StreamSession>(kSession + static_cast<std::uint64_t>(i), "127.0.0.1",
                                             0, 9, std::vector<DisplayInfo>{}, nullptr,
                                             std::move(e));
    s->start();
    std::array<std::uint8_t, 32> k{};
    s->arm(k.data(), k.data(), 1, 2, k.data());
    for (int attente = 0; attente < 200 && !s->priseOuverte(); ++attente)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(s->priseOuverte());
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->stop();
    EXPECT_FALSE(s->priseOuverte());
  }
}

}  // namespace

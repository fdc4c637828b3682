// Run by telephone_natif.sh: the production command socket and the command
// loop against the native test phone (tools/test_phone.py) over loopback
// UDP, the phone reached through pont_telephone.py over loopback TCP. Under
// wine this is Winsock's socket, its time-outs and its WSAEMSGSIZE.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "boucle_telephone.h"
#include "port/tcp.h"
#include "session/boucle_commandes.h"
#include "session/prise_commandes.h"
#include "support.h"

namespace {

// One JSON line at a time to the phone and back.
class Telephone {
 public:
  bool connecter(std::uint16_t port) { return c_.connecter("127.0.0.1", port, 15000); }
  bool ecrire(const std::string& ligne) {
    const std::string l = ligne + "\n";
    return c_.envoyer(reinterpret_cast<const std::uint8_t*>(l.data()), l.size()) ==
           static_cast<std::int32_t>(l.size());
  }
  std::optional<std::string> lire() {
    for (;;) {
      if (auto ligne = test::prendreLigne(tampon_)) return ligne;
      std::uint8_t b[4096];
      const std::int32_t n = c_.recevoir(b, sizeof b);
      if (n <= 0) return std::nullopt;
      tampon_.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
    }
  }
  std::string demander(const std::string& ligne) {
    if (!ecrire(ligne)) return "";
    return lire().value_or("");
  }

 private:
  port::ConnexionTcp c_;
  std::string tampon_;
};

int occurrences(const std::string& texte, const std::string& motif) {
  int n = 0;
  for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

constexpr std::uint64_t kSession = 0x0102030405060721ULL;

TEST(TelephoneNatif, StatusInputAndAnOversizedDatagramOverTheRealSocket) {
  const auto pont = test::lireEnvironnement("ORVANE_PONT_TELEPHONE");
  if (!pont) GTEST_SKIP() << "only with the native phone (telephone_natif.sh)";
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  unsigned long erreur = 0;
  std::unique_ptr<session::PriseCommandes> prise = session::ouvrirPriseCommandes(0, erreur);
  ASSERT_TRUE(prise) << erreur;
  const std::uint16_t lie = prise->portLocal();
  ASSERT_NE(lie, 0);

  Telephone tel;
  ASSERT_TRUE(tel.connecter(static_cast<std::uint16_t>(std::stoul(*pont))));
  ASSERT_TRUE(tel.ecrire(R"(["--agent", "127.0.0.1:)" + std::to_string(lie) +
                         R"(", "--session", ")" + std::to_string(kSession) + R"("])"));
  const std::string pret = tel.lire().value_or("");
  const std::uint16_t relais = test::portDuTelephone(pret, "relay");
  const std::uint16_t direct = test::portDuTelephone(pret, "direct");
  ASSERT_NE(relais, 0) << pret;
  ASSERT_NE(direct, 0) << pret;

  // The phone's relay-side socket plays the relay's command port; the loop
  // takes the socket opened above, so no port is guessed. Nothing listens
  // on the STUN port: the ICMP answer must not break the receive.
  test::BoucleSurPrise f(kSession, relais, test::donnerUneFois(std::move(prise)));
  StreamSession& s = *f.s;
  session::BoucleCommandes& b = *f.b;
  ASSERT_TRUE(f.ouvrir());
  ASSERT_NE(f.entree, nullptr);
  std::array<std::uint8_t, 32> envoi{}, reception{}, routage{};
  envoi.fill(0x11);
  reception.fill(0x22);
  routage.fill(0x33);
  s.arm(envoi.data(), reception.data(), 0xAAAA, 0xBBBB, routage.data());
  ASSERT_EQ(tel.demander(R"({"op":"keys","send":")" + std::string(64, '2') + R"(","recv":")" +
                         std::string(64, '1') + R"(","id_phone":48059,"id_pc":43690,)" +
                         R"("routing_key":")" + std::string(64, '3') + R"("})"),
            R"({"ok": true})");

  f.lancer();
  // The status reaches the relay side first, with its routing tag.
  EXPECT_EQ(tel.demander(R"({"op":"wait","kind":7,"count":1,"via":"relay","timeout_ms":5000})"),
            R"({"count": 1})");
  std::string recus = tel.demander(R"({"op":"messages"})");
  EXPECT_NE(recus.find(R"("via": "relay", "channel": 1, "kind": 7, "seq": 1)"), std::string::npos)
      << recus;
  EXPECT_NE(recus.find(R"("tag": "relay")"), std::string::npos);
  // A key press and a pointer window by the relay; then 400 bytes, longer
  // than the 305-byte buffer: cut, refused, and nothing else disturbed.
  tel.demander(R"({"op":"key","via":"relay","vk":65,"release":false})");
  tel.demander(R"({"op":"pointer","via":"relay","orders":")" + std::string(2 * 19, '0') + "\"}");
  tel.demander(R"({"op":"raw","via":"relay","hex":")" + std::string(800, 'a') + "\"}");
  // Then the phone speaks directly: the release, its hello, and a STUN check.
  tel.demander(R"({"op":"key","via":"direct","vk":65,"release":true})");
  tel.demander(R"({"op":"hello","via":"direct"})");
  tel.demander(R"({"op":"stun","via":"direct"})");
  EXPECT_EQ(tel.demander(R"({"op":"wait","kind":7,"count":1,"via":"direct","timeout_ms":5000})"),
            R"({"count": 1})");
  recus = tel.demander(R"({"op":"messages"})");
  f.arreter();
  EXPECT_NE(recus.find(R"("via": "direct", "channel": 1, "kind": 7)"), std::string::npos) << recus;
  EXPECT_NE(recus.find(R"("tag": "zero")"), std::string::npos);
  EXPECT_EQ(occurrences(recus, R"("stun": {"family": 1, "port": )" + std::to_string(direct) +
                                   R"(, "address": "127.0.0.1")"),
            1)
      << recus;
  EXPECT_EQ(f.entree->liste(),
            (std::vector<std::string>{"4#1", "17#2", "4#3", "15#4", "16#5"}));
  EXPECT_EQ(b.compteurs().tropLongs, 1u);
  EXPECT_EQ(b.compteurs().refuses, 0u);
  EXPECT_EQ(b.compteurs().acceptes, 5u);
  EXPECT_EQ(b.compteurs().stunRepondus, 1u);
  EXPECT_EQ(s.formatsApp, 3);
  EXPECT_TRUE(s.capaciteAnnoncee);
  b.finir();
  tel.ecrire(R"({"op":"quit"})");
  tel.lire();
}

}  // namespace

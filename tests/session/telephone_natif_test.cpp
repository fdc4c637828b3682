// Run by telephone_natif.sh: the production command socket and the command
// loop against the native test phone (tools/test_phone.py) over loopback
// UDP, the phone reached through pont_telephone.py over loopback TCP. Under
// wine this is Winsock's socket, its time-outs and its WSAEMSGSIZE.
#include <gtest/gtest.h>

#include <string>

#include "session/boucle_commandes.h"
#include "support.h"
#include "telephone_pont.h"

namespace {

int occurrences(const std::string& texte, const std::string& motif) {
  int n = 0;
  for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

constexpr std::uint64_t kSession = 0x0102030405060721ULL;

TEST(TelephoneNatif, StatusInputAndAnOversizedDatagramOverTheRealSocket) {
  const auto pont = test::SessionFaceAuTelephone::pont();
  if (!pont) GTEST_SKIP() << "only with the native phone (telephone_natif.sh)";
  port::DemarrageReseau reseau;
  ASSERT_TRUE(reseau.ok());
  test::SessionFaceAuTelephone x;
  ASSERT_EQ(x.preparer(*pont, kSession), "");
  test::TelephoneParPont& tel = x.tel;
  test::BoucleSurPrise& f = *x.boucle;
  StreamSession& s = *f.s;
  session::BoucleCommandes& b = *f.b;
  ASSERT_NE(f.entree, nullptr);

  f.lancer();
  // The status reaches the relay side first, with its routing tag.
  EXPECT_EQ(tel.demander(R"({"op":"wait","kind":7,"count":1,"via":"relay","timeout_ms":5000})"),
            R"({"count": 1})");
  // A STUN check straight from the phone, answered while the PC punches
  // (the first seconds after the bind).
  tel.demander(R"({"op":"stun","via":"direct"})");
  std::string recus = tel.demander(R"({"op":"messages"})");
  EXPECT_NE(recus.find(R"("via": "relay", "channel": 1, "kind": 7, "seq": 1)"), std::string::npos)
      << recus;
  EXPECT_NE(recus.find(R"("tag": "relay")"), std::string::npos);
  // A key press and a pointer window by the relay; then 400 bytes, longer
  // than the 305-byte buffer: cut, refused, and nothing else disturbed.
  tel.demander(R"({"op":"key","via":"relay","vk":65,"release":false})");
  tel.demander(R"({"op":"pointer","via":"relay","orders":")" + std::string(2 * 19, '0') + "\"}");
  tel.demander(R"({"op":"raw","via":"relay","hex":")" + std::string(800, 'a') + "\"}");
  // Then the phone speaks directly: the release and its hello.
  tel.demander(R"({"op":"key","via":"direct","vk":65,"release":true})");
  tel.demander(R"({"op":"hello","via":"direct"})");
  EXPECT_EQ(tel.demander(R"({"op":"wait","kind":7,"count":1,"via":"direct","timeout_ms":5000})"),
            R"({"count": 1})");
  recus = tel.demander(R"({"op":"messages"})");
  f.arreter();
  EXPECT_NE(recus.find(R"("via": "direct", "channel": 1, "kind": 7)"), std::string::npos) << recus;
  EXPECT_NE(recus.find(R"("tag": "zero")"), std::string::npos);
  EXPECT_EQ(occurrences(recus, R"("stun": {"family": 1, "port": )" + std::to_string(x.direct) +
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
  x.finir();
}

}  // namespace

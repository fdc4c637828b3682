// The handshake against python3-dissononce, an independent Noise
// implementation (tools/noise_peer.py), in both roles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust/noise.h"
#include "port/primitives.h"
#include "trust_python.h"
#include "outils_trust.h"
#include "trust_octets.h"

namespace {

using noise::Handshake;
using noise::Octets;

Octets hex(const std::string& s) { return test::hex(s); }

std::string enHex(const Octets& v) { return test::versHex(v); }

// Text goes to the peer as hex too, so none of its bytes can break the JSON or the line-by-line
// exchange.
std::string enHex(const std::string& s) { return enHex(Octets(s.begin(), s.end())); }

using trust_test::aleatoire32;
using trust_test::publique;

// Uses EXPECT because a function that returns a value cannot hold a fatal ASSERT. When the peer
// has ended, the failure is recorded and the caller goes on with "", which alone would look like a
// real empty answer.
std::string ligne(test::PairPython& p) {
  auto l = p.lireLigne();
  EXPECT_TRUE(l.has_value()) << "the Python peer ended early";
  return l.value_or("");
}

const std::string kPrologueHex = enHex(std::string(noise::kPrologue));

TEST(NoiseDissononce, LeTelephonePythonOuvreUneSessionAvecLePc) {
  for (const std::string& charge : {std::string(), std::string("charge du telephone")}) {
    const Octets sPc = aleatoire32(), sTel = aleatoire32();
    test::PairPython tel(test::outil("noise_peer.py"), {"initiator"});
    ASSERT_TRUE(tel.lance());
    ASSERT_TRUE(tel.ecrireLigne("{\"s\":\"" + enHex(sTel) + "\",\"rs\":\"" + enHex(publique(sPc)) +
                                "\",\"prologue\":\"" + kPrologueHex + "\",\"payload\":\"" +
                                enHex(charge) + "\"}"));
    const Octets m1 = hex(ligne(tel));
    EXPECT_EQ(m1.size(), noise::kMessage1Len + charge.size());

    // The responder is built without the phone's key; read_message1 fills in rs from the message.
    auto pc = Handshake::responder(sPc, aleatoire32());
    EXPECT_EQ(pc.read_message1(m1), Octets(charge.begin(), charge.end()));
    EXPECT_EQ(pc.rs, publique(sTel));
    const Octets m2 = pc.write_message2({});
    ASSERT_EQ(m2.size(), noise::kMessage2Len);
    ASSERT_TRUE(tel.ecrireLigne(enHex(m2)));
    // The peer prints the payload in hex, so an empty payload is an empty line; ligne itself fails
    // when there is no line at all.
    EXPECT_EQ(ligne(tel), "") << "the phone reads an empty payload";

    const noise::TransportKeys cles = pc.split();
    // Both directions use the same counter value, which repeats no nonce because each direction
    // has its own key. The commands carry no counter, so the peer must count by itself and the
    // messages must go in order.
    for (std::uint64_t ctr = 0; ctr < 3; ++ctr) {
      const std::string ping = "ping " + std::to_string(ctr);
      ASSERT_TRUE(tel.ecrireLigne("seal " + enHex(ping)));
      const auto clair = cles.open(ctr, hex(ligne(tel)), {});
      ASSERT_TRUE(clair.has_value()) << "counter " << ctr;
      EXPECT_EQ(*clair, Octets(ping.begin(), ping.end()));

      const std::string pong = "pong " + std::to_string(ctr);
      ASSERT_TRUE(tel.ecrireLigne("open " + enHex(cles.seal(ctr, Octets(pong.begin(), pong.end()), {}))));
      EXPECT_EQ(ligne(tel), enHex(pong));
    }
    EXPECT_EQ(tel.terminer(), 0);
  }
}

TEST(NoiseDissononce, UnTelephoneQuiAEpingleUneAutreCleEstRefuse) {
  const Octets sPc = aleatoire32(), autrePc = aleatoire32();
  test::PairPython tel(test::outil("noise_peer.py"), {"initiator"});
  ASSERT_TRUE(tel.lance());
  // The phone encrypts to autrePc's public key while the responder below holds sPc, so the two
  // sides derive different keys and the first tag already fails.
  ASSERT_TRUE(tel.ecrireLigne("{\"s\":\"" + enHex(aleatoire32()) + "\",\"rs\":\"" +
                              enHex(publique(autrePc)) + "\",\"prologue\":\"" + kPrologueHex +
                              "\",\"payload\":\"\"}"));
  const Octets m1 = hex(ligne(tel));
  auto pc = Handshake::responder(sPc, aleatoire32());
  try {
    pc.read_message1(m1);
    ADD_FAILURE() << "message 1 for another PC was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "etiquette d'authentification invalide");
  }
  EXPECT_TRUE(pc.rs.empty());
}

TEST(NoiseDissononce, LeTelephoneDuPcFaceAUnRepondeurPython) {
  const Octets sPc = aleatoire32(), sTel = aleatoire32();
  test::PairPython pcPython(test::outil("noise_peer.py"), {"responder"});
  ASSERT_TRUE(pcPython.lance());
  // The settings hold no "rs": this side has to learn the initiator's static key from message 1.
  ASSERT_TRUE(pcPython.ecrireLigne("{\"s\":\"" + enHex(sPc) + "\",\"prologue\":\"" + kPrologueHex +
                                   "\",\"payload\":\"" + enHex(std::string("abc")) + "\"}"));

  auto tel = Handshake::initiator(sTel, publique(sPc), aleatoire32());
  ASSERT_TRUE(pcPython.ecrireLigne(enHex(tel.write_message1(Octets{'x', 'y', 'z'}))));
  // The peer answers message 1 with two lines: first the static key it learned and the payload,
  // separated by a space, then message 2.
  EXPECT_EQ(ligne(pcPython), enHex(publique(sTel)) + " " + enHex(std::string("xyz")));
  EXPECT_EQ(tel.read_message2(hex(ligne(pcPython))), (Octets{'a', 'b', 'c'}));

  const noise::TransportKeys cles = tel.split();
  ASSERT_TRUE(pcPython.ecrireLigne("open " + enHex(cles.seal(0, Octets{1, 2, 3}, {}))));
  EXPECT_EQ(ligne(pcPython), "010203");
  // This is the first message of the other direction, hence counter 0 again in open.
  ASSERT_TRUE(pcPython.ecrireLigne("seal 0405"));
  EXPECT_EQ(cles.open(0, hex(ligne(pcPython)), {}), (Octets{4, 5}));
  EXPECT_EQ(pcPython.terminer(), 0);
}

}  // namespace

// Against test relays started with their own options: the held long poll
// and a phone played by python3-dissononce.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "network/directory_client.h"
#include "outils_reseau.h"
#include "port/tcp.h"
#include "relai_test_commun.h"
#include "trust/noise.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"
#include "trust_octets.h"
#include "trust_python.h"

namespace {

using Clock = std::chrono::steady_clock;

// The base class receives the relay's options and is constructed before the client and the
// identity, which are members declared here.
class LongPoll : public reseau_test::AvecRelai {
 protected:
  LongPoll() : AvecRelai({"--hold-ms", "1500"}) {}
  agent::DirectoryClient client;
  agent::Identity id = agent::Identity::load_or_create();
};

// Two polls are timed against the relay's 1500 ms hold. The first has nothing waiting and must
// last to the end of it; the second must return as soon as a request arrives.
TEST_F(LongPoll, LAnnonceEstTenuePuisLivreeDesQueLaDemandeArrive) {
  const agent::RelayConfig config = agent::loadRelayConfig();
  auto t0 = Clock::now();
  EXPECT_TRUE(client.releverUneFois(config, id));  // nothing to deliver: held to the end
  // The bound sits 100 ms under the hold, to allow for differences in timing.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1400));

  std::string recu;
  client.onRelayCommand = [&](const std::string& t) {
    recu = t;
    return std::string("{\"ok\":true}\n");
  };
  // The delivery comes from another thread because the poll blocks this one. The 300 ms wait lets
  // the poll reach the relay first, so the request arrives while it is held.
  std::thread livreur([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relai.livrer(4, "eyJjbWQiOiJwcm9iZSJ9");
  });
  t0 = Clock::now();
  EXPECT_TRUE(client.releverUneFois(config, id));
  livreur.join();
  // Ending before 1400 ms shows that the delivery, and not the end of the hold, released the poll.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(recu, "{\"cmd\":\"probe\"}");
}

class TelephoneDissononce : public reseau_test::AvecRelai {};

// The phone opens a Noise handshake, its first message goes through the relay to the client, and
// the client's reply goes back to the phone. A message sealed by the phone must then open with the
// client's keys, which proves that both ends derived the same ones.
TEST_F(TelephoneDissononce, MessageDeuxQueLeTelephoneTermine) {
  port::DemarrageReseau reseau;
  agent::Identity id = agent::Identity::load_or_create();
  agent::PairingStore store = agent::PairingStore::load();
  noise::Octets sTel(32), pTel(32);
  crypto::x25519_generate_secret(sTel.data());
  crypto::x25519_public(pTel.data(), sTel.data());
  // The phone's public key is pinned before the poll, so the client finds it in the store when the
  // handshake message arrives.
  ASSERT_TRUE(store.epingler(pTel, "telephone"));

  test::PairPython tel(test::outil("noise_peer.py"), {"initiator"});
  ASSERT_TRUE(tel.lance());
  const std::string prologue(noise::kPrologue);
  ASSERT_TRUE(tel.ecrireLigne("{\"s\":\"" + test::versHex(sTel) + "\",\"rs\":\"" + test::versHex(id.public_key) +
                              "\",\"prologue\":\"" + test::versHex(noise::Octets(prologue.begin(), prologue.end())) +
                              "\",\"payload\":\"\"}"));
  noise::Octets demande = test::hex(tel.lireLigne().value_or(""));
  // 96 bytes are a 32-byte ephemeral key, the 32-byte static key with its 16-byte tag, and the
  // 16-byte tag of the empty payload.
  ASSERT_EQ(demande.size(), 96u);
  // The 48 bytes added after the Noise message bring the request to 144 bytes.
  for (int i = 0; i < 48; ++i) demande.push_back(static_cast<std::uint8_t>(i));
  relai.livrer(2, agent::base64Encode(demande.data(), demande.size()));

  agent::DirectoryClient client;
  client.pairingStore = &store;
  std::optional<noise::TransportKeys> cles;
  client.onSessionArmed = [&](const StreamSession::Cles& c, const std::string&) {
    cles.emplace(c.envoi, c.reception);
  };
  EXPECT_TRUE(client.releverUneFois(agent::loadRelayConfig(), id));
  ASSERT_TRUE(cles);
  const std::string rep = relai.attendre("/directory/pair/reply", 1);
  const auto p = rep.find("\"payload_hex\": \"");
  ASSERT_NE(p, std::string::npos) << rep;
  // 16 is the length of the searched text, up to and including the opening quote. The 96 hex
  // digits are 48 bytes: the ephemeral key and the tag of an empty payload.
  const std::string m2 = rep.substr(p + 16, 96);
  ASSERT_TRUE(tel.ecrireLigne(m2));
  // The fallback ERR keeps a missing line apart from an empty one, which is the success expected
  // here.
  EXPECT_EQ(tel.lireLigne().value_or("ERR"), "");  // its empty payload: the handshake finished
  ASSERT_TRUE(tel.ecrireLigne("seal 626f6e6a6f7572"));
  const noise::Octets ct = test::hex(tel.lireLigne().value_or(""));
  // Nonce 0 with no associated data, as this is the first message the phone seals after the
  // handshake.
  const auto clair = cles->open(0, ct, {});
  ASSERT_TRUE(clair);
  EXPECT_EQ(std::string(clair->begin(), clair->end()), "bonjour");
}

}  // namespace

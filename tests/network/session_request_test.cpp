// The session request with a phone played by our own initiator: each
// refusal, and the keys handed to the session.
#include <gtest/gtest.h>

#include "network/directory_client.h"
#include "network/session_request.h"
#include "outils_reseau.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "trust/noise.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"
#include "trust_cles.h"
#include "trust_dossier_local.h"

namespace {

using noise::Octets;

Octets aleatoire32() { return test::secretAleatoire(); }
Octets publique(const Octets& s) { return test::publiqueDe(s); }

// Plays one phone: sTel stays the same across calls, so every request built from one Demande comes
// from the same paired or unpaired key. tel keeps only the handshake of the latest construire
// call, so a message 2 must be read before another request is built.
struct Demande {
  Octets sTel = aleatoire32();
  std::optional<noise::Handshake> tel;
  // message 1 for `clePc`, then the identifiers and routing key.
  Octets construire(const Octets& clePc) {
    // A new ephemeral secret is drawn on each call, so two requests from the same phone differ in
    // message 1. The replay test depends on that.
    tel.emplace(noise::Handshake::initiator(sTel, clePc, aleatoire32()));
    // Message 1 takes bytes 0 to 95. The phone's identifier follows at 96, the PC's at 104 and the
    // routing key at 112, which gives 96 + 8 + 8 + 32 = 144 bytes.
    Octets m = tel->write_message1({});
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(0x10 + i));  // phone's id
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(0x20 + i));  // PC's id
    for (int i = 0; i < 32; ++i) m.push_back(static_cast<std::uint8_t>(0x80 + i));
    return m;
  }
};

// Members are built in declaration order, so local exists before the store and the identity are
// loaded, and it is destroyed after them.
struct SessionRequest : ::testing::Test {
  test::DossierLocalTemporaire local;
  agent::PairingStore store = agent::PairingStore::load();
  agent::DirectoryClient client;
  agent::Identity id = agent::Identity::load_or_create();
  // The client holds a pointer to the fixture's store, so a phone pinned later in a test is seen
  // without reloading. store is declared before client and so outlives it.
  void SetUp() override { client.pairingStore = &store; }
};

Octets refus(garde::MotifRefus m) { return garde::refusPoigneeDeMain(m); }

// A refusal is the five ASCII letters REFUS followed by one reason byte, here 3 for an unknown
// phone.
TEST(Garde, RefusSurSixOctets) {
  EXPECT_EQ(refus(garde::MotifRefus::inconnu), (Octets{'R', 'E', 'F', 'U', 'S', 3}));
}

TEST_F(SessionRequest, TaillesRefusees) {
  reseau_test::Journal journal;
  Demande d;
  const Octets bonne = d.construire(id.public_key);
  // 96 is message 1 without the identifiers and the routing key. 143 and 145 miss the expected
  // length by one byte on either side, so neither a shorter nor a longer request gets through.
  for (const std::size_t taille : {std::size_t{0}, std::size_t{96}, std::size_t{143}, std::size_t{145}, std::size_t{4096}}) {
    Octets r = bonne;
    // Truncates or pads with zeros, so the beginning stays that of a valid request and only the
    // length is at fault.
    r.resize(taille, 0);
    EXPECT_EQ(client.handleSessionRequest(r), refus(garde::MotifRefus::taille));
  }
  EXPECT_NE(journal.nouveau().find("poignee de main: demande de 143 octets, 144 attendus"), std::string::npos);
}

TEST_F(SessionRequest, TelephoneInconnuPuisAppaire) {
  Demande d;
  bool arme = false;
  std::uint64_t idPoste = 0, idTel = 0;
  Octets envoi, reception, acheminement;
  std::string empreinte;
  client.onSessionArmed = [&](const StreamSession::Cles& c, const std::string& f) {
    arme = true;
    // The keys are copied out because c is only a reference and the checks run after the callback
    // has returned.
    envoi.assign(c.envoi.begin(), c.envoi.end());
    reception.assign(c.reception.begin(), c.reception.end());
    idPoste = c.idLocal;
    idTel = c.idPair;
    acheminement.assign(c.cleAcheminement.begin(), c.cleAcheminement.end());
    empreinte = f;
  };
  // The request itself is readable, so the answer is inconnu and not illisible, and the callback
  // must not run.
  EXPECT_EQ(client.handleSessionRequest(d.construire(id.public_key)), refus(garde::MotifRefus::inconnu));
  EXPECT_FALSE(arme);

  ASSERT_TRUE(store.epingler(publique(d.sTel), "telephone"));
  // A new request is built because tel has to hold the handshake state that matches this message
  // 2.
  const Octets m2 = client.handleSessionRequest(d.construire(id.public_key));
  ASSERT_EQ(m2.size(), noise::kMessage2Len);
  d.tel->read_message2(m2);
  const noise::TransportKeys cotesTel = d.tel->split();
  ASSERT_TRUE(arme);
  // The keys cross over: what the PC sends with is what the phone receives with, and the reverse.
  EXPECT_EQ(envoi, Octets(cotesTel.recv_key.begin(), cotesTel.recv_key.end()));
  EXPECT_EQ(reception, Octets(cotesTel.send_key.begin(), cotesTel.send_key.end()));
  // Identifiers are read in little-endian order: the bytes 0x10, 0x11 up to 0x17 give
  // 0x1716151413121110, the first byte being the lowest.
  EXPECT_EQ(idTel, 0x1716151413121110ull);
  EXPECT_EQ(idPoste, 0x2726252423222120ull);
  EXPECT_EQ(acheminement[0], 0x80);
  EXPECT_EQ(acheminement[31], 0x80 + 31);
  EXPECT_EQ(empreinte, pairing::fingerprint(publique(d.sTel)));
}

TEST_F(SessionRequest, UnMessageInitialRejoueNeRearmePas) {
  reseau_test::Journal journal;
  Demande d;
  ASSERT_TRUE(store.epingler(publique(d.sTel), "telephone"));
  int armes = 0;
  client.onSessionArmed = [&](const StreamSession::Cles&, const std::string&) { ++armes; };
  const Octets premiere = d.construire(id.public_key);
  ASSERT_EQ(client.handleSessionRequest(premiere).size(), noise::kMessage2Len);
  // Size, pairing and encryption are all still right here. Only the memory of message 1 causes the
  // refusal, and the phone is told illisible while the journal names the replay.
  EXPECT_EQ(client.handleSessionRequest(premiere), refus(garde::MotifRefus::illisible));
  EXPECT_EQ(armes, 1);
  EXPECT_EQ(reseau_test::occurrences(journal.nouveau(), "poignee de main: message initial deja recu "
                                                        "de ce telephone (rejeu)"),
            1);
  // The phone's next request has a fresh ephemeral key: accepted.
  ASSERT_EQ(client.handleSessionRequest(d.construire(id.public_key)).size(), noise::kMessage2Len);
  EXPECT_EQ(armes, 2);
  // A replay whose identifiers or routing key were changed is the same message 1.
  Octets retouchee = premiere;
  // Byte 100 falls in the phone's identifier (96 to 103) and byte 120 in the routing key (112 to
  // 143). Message 1 ends at byte 95 and is left untouched.
  retouchee[100] ^= 1;
  retouchee[120] ^= 1;
  EXPECT_EQ(client.handleSessionRequest(retouchee), refus(garde::MotifRefus::illisible));
  // Unpaired or unreadable messages are not remembered.
  EXPECT_EQ(client.ephemeres.taille(), 2u);
}

// Entries are pairs of phone and ephemeral key, and the limit of 2 covers all phones together.
// After (tel1, a) and (tel2, a) the memory is full, so (tel1, b) pushes out (tel1, a), which is
// then accepted again as new.
TEST(MemoireEphemeres, ParTelephoneEtBornee) {
  garde::MemoireEphemeres m(2);
  const std::array<std::uint8_t, 32> tel1{1}, tel2{2}, a{0xA}, b{0xB}, c{0xC};
  EXPECT_TRUE(m.nouvelle(tel1.data(), a.data()));
  EXPECT_FALSE(m.nouvelle(tel1.data(), a.data()));
  EXPECT_TRUE(m.nouvelle(tel2.data(), a.data()));  // another phone
  EXPECT_TRUE(m.nouvelle(tel1.data(), b.data()));  // the oldest goes
  EXPECT_EQ(m.taille(), 2u);
  EXPECT_FALSE(m.nouvelle(tel1.data(), b.data()));
  EXPECT_FALSE(m.nouvelle(tel2.data(), a.data()));
  EXPECT_TRUE(m.nouvelle(tel1.data(), a.data()));  // forgotten, so taken again
  EXPECT_TRUE(m.nouvelle(tel1.data(), c.data()));
  EXPECT_EQ(m.taille(), 2u);
}

// The phone is pinned first, so that each refusal comes from the message and not from a missing
// pairing.
TEST_F(SessionRequest, MessageIllisible) {
  Demande d;
  ASSERT_TRUE(store.epingler(publique(d.sTel), "telephone"));
  // Made for another PC key.
  EXPECT_EQ(client.handleSessionRequest(d.construire(publique(aleatoire32()))), refus(garde::MotifRefus::illisible));
  // Damaged.
  Octets r = d.construire(id.public_key);
  // Byte 40 lies past the ephemeral public key (bytes 0 to 31), in the part of message 1 that the
  // handshake authenticates.
  r[40] ^= 1;
  EXPECT_EQ(client.handleSessionRequest(r), refus(garde::MotifRefus::illisible));
  // A low-order ephemeral key.
  r = d.construire(id.public_key);
  std::fill(r.begin(), r.begin() + 32, 0);
  EXPECT_EQ(client.handleSessionRequest(r), refus(garde::MotifRefus::illisible));
}

// The client loads the identity when a request arrives, not once at start. With the old one
// erased, a message made for its public key can no longer be read, and handling the request leaves
// a new identity in place.
TEST_F(SessionRequest, IdentiteRecreeeRefuseLAncienneCle) {
  Demande d;
  ASSERT_TRUE(store.epingler(publique(d.sTel), "telephone"));
  const Octets m = d.construire(id.public_key);
  ASSERT_TRUE(agent::Identity::effacer());
  EXPECT_EQ(client.handleSessionRequest(m), refus(garde::MotifRefus::illisible));
  EXPECT_TRUE(agent::Identity::charger().has_value());
}

TEST_F(SessionRequest, IdentiteIndisponible) {
  // Replaces only the client's loader. The fixture's id is already loaded, so the request can
  // still be built. The exception must turn into a refusal and not escape the handler.
  client.chargerIdentite = []() -> agent::Identity { throw std::runtime_error("verrouille"); };
  Demande d;
  EXPECT_EQ(client.handleSessionRequest(d.construire(id.public_key)), refus(garde::MotifRefus::interne));
}

}  // namespace

/*
 * Checks the Noise IK handshake and its transport keys without an outside process. Published
 * vectors fix the exact bytes, then initiator and responder run against each other on random keys,
 * with altered messages, wrong sizes and steps out of order. The path under test is
 * write_message1, read_message1, write_message2, read_message2, then split on both sides. Failures
 * are compared by exception text through erreur, so rewording a message in the handshake breaks
 * tests here. The last part builds a message 1 by hand to carry static keys that an ordinary
 * initiator could not send.
 */
#include "trust/noise.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/primitives.h"
#include "outils_trust.h"

namespace {

using noise::Handshake;
using noise::Octets;
using noise::TransportKeys;

Octets hex(const std::string& s) { return test::hex(s); }

std::string enHex(const Octets& v) { return test::versHex(v); }

Octets octets(const std::string& s) { return Octets(s.begin(), s.end()); }

using trust_test::aleatoire32;
using trust_test::publique;

// The message of the runtime_error thrown by f, or "" when nothing is thrown.
std::string erreur(const std::function<void()>& f) {
  // Only runtime_error and its subclasses are turned into text; another exception type escapes and
  // fails the test.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// --- Published vectors ------------------------------------------------------

using Cas = std::map<std::string, std::string>;

// Keeps the records of one cipher suite. The result is empty when the file cannot be opened, since
// enregistrementsDe then returns no record, so the caller has to check for that.
std::vector<Cas> casIK() {
  // The Debian package of the flynn/noise Go library ships its vectors.
  std::vector<Cas> tous;
  // The reference is not const because operator[] inserts an empty "handshake" in a record without
  // one; such a record is then dropped.
  for (Cas& c : trust_test::enregistrementsDe("/usr/share/gocode/src/github.com/flynn/noise/vectors.txt"))
    if (c["handshake"] == "Noise_IK_25519_ChaChaPoly_SHA256") tous.push_back(std::move(c));
  return tous;
}

// Each vector runs twice: the static keys given as bare secrets, then as
// pairs made beforehand (the identity's form).
TEST(NoiseVecteurs, IK25519ChaChaPolySha256BitPourBit) {
  const auto tous = casIK();
  // With no vector the loops below would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(tous.empty()) << "vectors.txt of golang-github-flynn-noise-dev not found";
  for (const bool paires : {false, true})
  for (const Cas& c : tous) {
    // A vector may have no prologue. The empty string is still passed on explicitly, because
    // leaving the argument out selects the default prologue and would change each ciphertext.
    const std::string prologueHex = c.count("prologue") ? c.at("prologue") : "";
    const Octets p = hex(prologueHex);
    const std::string prologue(p.begin(), p.end());
    SCOPED_TRACE("prologue=" + prologueHex + " payload0=" + c.at("msg_0_payload") +
                 (paires ? " paires" : " secrets"));

    const Octets sI = hex(c.at("init_static")), sR = hex(c.at("resp_static"));
    // The ephemeral keys come from the vector as well; with random ones the output could not be
    // compared byte for byte.
    const Octets eI = hex(c.at("gen_init_ephemeral")), eR = hex(c.at("gen_resp_ephemeral"));
    auto ini = paires ? Handshake::initiator(noise::PaireStatique(sI), publique(sR), eI, prologue)
                      : Handshake::initiator(sI, publique(sR), eI, prologue);
    auto rep = paires ? Handshake::responder(noise::PaireStatique(sR), eR, prologue)
                      : Handshake::responder(sR, eR, prologue);

    const Octets m0 = ini.write_message1(hex(c.at("msg_0_payload")));
    EXPECT_EQ(enHex(m0), c.at("msg_0_ciphertext"));
    // Each side reads the ciphertext of the file, not the other side's output, so a mistake shared
    // by both roles cannot cancel itself out.
    EXPECT_EQ(enHex(rep.read_message1(hex(c.at("msg_0_ciphertext")))), c.at("msg_0_payload"));
    EXPECT_EQ(rep.rs, publique(sI));

    const Octets m1 = rep.write_message2(hex(c.at("msg_1_payload")));
    EXPECT_EQ(enHex(m1), c.at("msg_1_ciphertext"));
    EXPECT_EQ(enHex(ini.read_message2(hex(c.at("msg_1_ciphertext")))), c.at("msg_1_payload"));

    // Transport messages alternate, the initiator first, each direction
    // counting from 0, with empty associated data.
    const TransportKeys ki = ini.split(), kr = rep.split();
    // One counter per direction, index 0 for the initiator. Message 2 goes out with counter 0,
    // message 3 with the responder's own 0, message 4 with the initiator's 1. The loop ends at the
    // first number that has no payload.
    std::uint64_t compteurs[2] = {0, 0};
    for (int i = 2; c.count("msg_" + std::to_string(i) + "_payload"); ++i) {
      const std::string n = "msg_" + std::to_string(i);
      const bool deLInitiateur = i % 2 == 0;
      const TransportKeys& emet = deLInitiateur ? ki : kr;
      const TransportKeys& recoit = deLInitiateur ? kr : ki;
      const std::uint64_t ctr = compteurs[deLInitiateur ? 0 : 1]++;
      EXPECT_EQ(enHex(emet.seal(ctr, hex(c.at(n + "_payload")), {})), c.at(n + "_ciphertext"));
      const auto clair = recoit.open(ctr, hex(c.at(n + "_ciphertext")), {});
      ASSERT_TRUE(clair.has_value());
      EXPECT_EQ(enHex(*clair), c.at(n + "_payload"));
    }
  }
}

// --- Both roles against each other ------------------------------------------

struct Paire {
  // The secrets must stay declared before the handshakes: members are initialised in declaration
  // order, and ini and rep read sI and sR.
  Octets sI = aleatoire32(), sR = aleatoire32();
  Handshake ini = Handshake::initiator(sI, publique(sR), aleatoire32());
  Handshake rep = Handshake::responder(sR, aleatoire32());
};

TEST(NoiseHandshake, LesDeuxRolesSAccordentSurDesClesCroisees) {
  Paire p;
  const Octets m1 = p.ini.write_message1({});
  EXPECT_EQ(m1.size(), noise::kMessage1Len);
  EXPECT_TRUE(p.rep.read_message1(m1).empty());
  EXPECT_EQ(p.rep.rs, publique(p.sI));
  const Octets m2 = p.rep.write_message2({});
  EXPECT_EQ(m2.size(), noise::kMessage2Len);
  EXPECT_TRUE(p.ini.read_message2(m2).empty());

  const TransportKeys ki = p.ini.split(), kr = p.rep.split();
  // What one side sends with, the other receives with. The two directions must also differ, or
  // both sides would use the same nonces under one key.
  EXPECT_EQ(ki.send_key, kr.recv_key);
  EXPECT_EQ(ki.recv_key, kr.send_key);
  EXPECT_NE(ki.send_key, ki.recv_key);

  const Octets ad = octets("entete");
  // The counter and the associated data are both covered by the tag, so changing either one makes
  // open return no value.
  const Octets ct = kr.seal(7, octets("bonjour"), ad);
  EXPECT_EQ(ct.size(), 7 + noise::kTagLen);
  EXPECT_EQ(ki.open(7, ct, ad), octets("bonjour"));
  EXPECT_FALSE(ki.open(8, ct, ad).has_value());
  EXPECT_FALSE(ki.open(7, ct, octets("autre")).has_value());
  EXPECT_FALSE(kr.open(7, ct, ad).has_value()) << "a key pair must not open its own output";
  // 15 bytes cannot even hold the 16-byte tag; open must answer with no value rather than compute
  // a negative text length.
  EXPECT_FALSE(ki.open(0, Octets(15), {}).has_value());
}

TEST(NoiseHandshake, LaChargeUtileDuMessage1Arrive) {
  Paire p;
  const Octets m1 = p.ini.write_message1(octets("abcde"));
  // 101 = 32 (ephemeral key) + 48 (encrypted static key with its tag) + 5 (payload) + 16 (payload
  // tag).
  EXPECT_EQ(m1.size(), 101u);
  EXPECT_EQ(p.rep.read_message1(m1), octets("abcde"));
}

TEST(NoiseHandshake, ChaqueOctetChiffreDuMessage1EstAuthentifie) {
  const Octets sI = aleatoire32(), sR = aleatoire32(), eI = aleatoire32(), eR = aleatoire32();
  auto ini = Handshake::initiator(sI, publique(sR), eI);
  const Octets m1 = ini.write_message1({});
  // Starts after the ephemeral key, which travels in clear. Octets 32 to 79 are the static key and
  // its tag, 80 to 95 the tag of the empty payload; bits 0, 3 and 6 of each octet are flipped in
  // turn.
  for (std::size_t octet = 32; octet < m1.size(); ++octet) {
    for (int bit = 0; bit < 8; bit += 3) {
      Octets altere = m1;
      altere[octet] ^= static_cast<std::uint8_t>(1u << bit);
      // A fresh responder for each altered message, so that the state checked below comes from
      // that message alone.
      auto rep = Handshake::responder(sR, eR);
      EXPECT_EQ(erreur([&] { rep.read_message1(altere); }),
                "etiquette d'authentification invalide")
          << "octet " << octet << " bit " << bit;
      // This matters most for octets 80 to 95: the static key has then been decrypted correctly
      // and only the payload tag fails.
      EXPECT_TRUE(rep.rs.empty()) << "a refused message must not leave a static key";
    }
  }
}

TEST(NoiseHandshake, UnMessage2AltereEstRefuse) {
  Paire p;
  p.rep.read_message1(p.ini.write_message1({}));
  Octets m2 = p.rep.write_message2({});
  // Message 2 with an empty payload is a 32-byte ephemeral key and a 16-byte tag, so octet 40
  // falls in the tag.
  m2[40] ^= 0x01;
  EXPECT_EQ(erreur([&] { p.ini.read_message2(m2); }), "etiquette d'authentification invalide");
  // The failed read does not count as a completed step, so no transport keys can be taken from
  // this handshake.
  EXPECT_EQ(erreur([&] { (void)p.ini.split(); }), "poignee de main incomplete");
}

TEST(NoiseHandshake, UnAutrePrologueNeSAccordePas) {
  const Octets sI = aleatoire32(), sR = aleatoire32();
  auto ini = Handshake::initiator(sI, publique(sR), aleatoire32(), "autre prologue");
  auto rep = Handshake::responder(sR, aleatoire32());
  // The prologue enters the hash that serves as associated data, so the tag fails although both
  // sides derive the same key.
  EXPECT_EQ(erreur([&] { rep.read_message1(ini.write_message1({})); }),
            "etiquette d'authentification invalide");
}

TEST(NoiseHandshake, LeRepondeurApprendUneCleInconnueSansLaJuger) {
  // The handshake itself accepts any initiator; the caller checks `rs`
  // against the paired phones before it answers.
  const Octets sR = aleatoire32(), inconnu = aleatoire32();
  auto ini = Handshake::initiator(inconnu, publique(sR), aleatoire32());
  auto rep = Handshake::responder(sR, aleatoire32());
  rep.read_message1(ini.write_message1({}));
  EXPECT_EQ(rep.rs, publique(inconnu));
  EXPECT_NE(rep.rs, publique(aleatoire32()));
}

// --- Refusals, each with its message ----------------------------------------

TEST(NoiseHandshake, RefusAvecLeurMessage) {
  const Octets sR = aleatoire32(), sI = aleatoire32();
  const Octets m1 = Handshake::initiator(sI, publique(sR), aleatoire32()).write_message1({});
  struct CasRefus {
    const char* nom;
    std::function<void()> f;
    const char* message;
  };
  // The lambdas run only in the loop at the end and capture by reference, so the keys and m1 must
  // outlive the table. Each builds its own handshake, which keeps the cases independent.
  const CasRefus cas[] = {
      {"statique courte", [&] { Handshake::responder(Octets(31), aleatoire32()); },
       "cle statique : taille invalide"},
      {"ephemere longue", [&] { Handshake::responder(sR, Octets(33)); },
       "cle ephemere : taille invalide"},
      {"paire statique courte", [&] { noise::PaireStatique(Octets(33)); },
       "cle statique : taille invalide"},
      {"paire statique deja cedee",
       [&] {
         // Moving from a pair has to leave it without its secret; using it again is then refused
         // like a key of the wrong size.
         noise::PaireStatique paire(sR);
         const noise::PaireStatique preneur(std::move(paire));
         Handshake::responder(std::move(paire), aleatoire32());  // NOLINT(bugprone-use-after-move)
       },
       "cle statique : taille invalide"},
      {"cle du repondeur absente", [&] { Handshake::initiator(sI, {}, aleatoire32()); },
       "cle statique du repondeur : taille invalide"},
      {"message 1 de 95 octets",
       [&] { Handshake::responder(sR, aleatoire32()).read_message1(Octets(m1.begin(), m1.end() - 1)); },
       "message 1 trop court"},
      {"message 1 demesure",
       [&] { Handshake::responder(sR, aleatoire32()).read_message1(Octets(65536)); },
       "message 1 trop long"},
      {"message 2 de 47 octets",
       [&] {
         // Message 1 is written first so that the length is the only thing wrong with the read.
         auto ini = Handshake::initiator(sI, publique(sR), aleatoire32());
         ini.write_message1({});
         ini.read_message2(Octets(47));
       },
       "message 2 trop court"},
      {"message 1 lu par l'initiateur",
       [&] { Handshake::initiator(sI, publique(sR), aleatoire32()).read_message1(m1); },
       "le message 1 est lu par le repondeur"},
      {"message 1 ecrit par le repondeur",
       [&] { Handshake::responder(sR, aleatoire32()).write_message1({}); },
       "le message 1 est ecrit par l'initiateur"},
      {"message 2 ecrit par l'initiateur",
       [&] { Handshake::initiator(sI, publique(sR), aleatoire32()).write_message2({}); },
       "le message 2 est ecrit par le repondeur"},
      {"message 2 lu par le repondeur",
       [&] { Handshake::responder(sR, aleatoire32()).read_message2(Octets(48)); },
       "le message 2 est lu par l'initiateur"},
      {"message 2 ecrit avant le message 1",
       [&] { Handshake::responder(sR, aleatoire32()).write_message2({}); },
       "poignee de main : etape hors d'ordre"},
      {"split apres le seul message 1",
       [&] {
         // The responder still has to write message 2, so the keys are not final at this point.
         auto rep = Handshake::responder(sR, aleatoire32());
         rep.read_message1(m1);
         (void)rep.split();
       },
       "poignee de main incomplete"},
      {"cle d'emission courte", [&] { TransportKeys(Octets(16), Octets(32)); },
       "cle d'emission : taille invalide"},
      {"cle de reception longue", [&] { TransportKeys(Octets(32), Octets(64)); },
       "cle de reception : taille invalide"},
  };
  for (const auto& c : cas) EXPECT_EQ(erreur(c.f), c.message) << c.nom;
}

// --- Low-order keys in every DH step ----------------------------------------

using trust_test::kPetitOrdre;
constexpr const char* kZero = "secret partage nul : cle publique du pair invalide";

// Hashes a followed by b, the step by which the handshake hash h absorbs each new element.
Octets sha256(const Octets& a, const Octets& b) {
  Octets out(32);
  Octets tout = noise::concat(a, b);
  mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), tout.data(), tout.size(), out.data());
  return out;
}

// A message 1 whose encrypted static key is `statique`, a key no honest
// initiator can hold, built step by step from the construction's parts. With
// the initiator's secret the payload tag is completed too.
Octets message1AvecStatique(const Octets& sR, const Octets& statique,
                            const Octets* secretI = nullptr) {
  const Octets pubR = publique(sR), eI = aleatoire32(), ePub = publique(eI);
  // The name is used directly as the first hash, as Noise allows for names of up to 32 bytes. A
  // shorter name would need zero padding, which is not done here.
  Octets h(noise::kProtocolName.begin(), noise::kProtocolName.end());
  Octets ck = h;
  // The order is part of the protocol: prologue, responder's static key, ephemeral key. Swapping
  // two of them gives another h and the reader's tag check fails.
  h = sha256(h, Octets(noise::kPrologue.begin(), noise::kPrologue.end()));
  h = sha256(h, pubR);
  h = sha256(h, ePub);
  Octets dh(32);
  crypto::x25519(dh.data(), eI.data(), pubR.data());
  auto [ck1, k1] = noise::hkdf2(ck, dh);
  std::uint8_t nonce[12];
  // Nonce 0 serves both encryptions, which is sound because each hkdf2 call yields a new key: k1
  // for the static key, k2 for the payload.
  TransportKeys::nonce(nonce, 0);
  Octets cs(48);
  crypto::aead_encrypt(cs.data(), cs.data() + 32, k1.data(), nonce, h.data(), 32,
                       statique.data(), 32);
  Octets m = noise::concat(ePub, cs);
  // Without the secret this tag stays unfilled. The reader has to fail on the shared secret before
  // it gets here; otherwise the caller would see the tag error instead of kZero.
  Octets tag(16);
  if (secretI) {
    // The ciphertext, not the static key itself, is mixed into h before the payload is sealed.
    h = sha256(h, cs);
    crypto::x25519(dh.data(), secretI->data(), pubR.data());
    auto [ck2, k2] = noise::hkdf2(ck1, dh);
    // Gives the call a valid address for a text and an output of zero length.
    std::uint8_t rien = 0;
    crypto::aead_encrypt(&rien, tag.data(), k2.data(), nonce, h.data(), 32, &rien, 0);
  }
  return noise::concat(m, tag);
}

TEST(NoiseHandshake, CleDePetitOrdreRefuseeAChaqueEchange) {
  for (const char* point : kPetitOrdre) {
    const Octets faible = hex(point);
    SCOPED_TRACE(point);
    const Octets sR = aleatoire32(), sI = aleatoire32();

    // es on the responder: the initiator's ephemeral key.
    Octets m1 = Handshake::initiator(sI, publique(sR), aleatoire32()).write_message1({});
    // The tags no longer match either, but the shared secret is computed before any decryption, so
    // its error is the one reported.
    std::copy(faible.begin(), faible.end(), m1.begin());
    EXPECT_EQ(erreur([&] { Handshake::responder(sR, aleatoire32()).read_message1(m1); }), kZero);

    // ss on the responder: the initiator's static key, properly encrypted.
    auto rep = Handshake::responder(sR, aleatoire32());
    EXPECT_EQ(erreur([&] { rep.read_message1(message1AvecStatique(sR, faible)); }), kZero);
    // The static key was decrypted with a valid tag and still must not be kept.
    EXPECT_TRUE(rep.rs.empty());

    // es on the initiator: a pinned PC key of small order.
    EXPECT_EQ(erreur([&] { Handshake::initiator(sI, faible, aleatoire32()).write_message1({}); }),
              kZero);

    // ee (then se) on the initiator: the responder's ephemeral key.
    auto ini = Handshake::initiator(sI, publique(sR), aleatoire32());
    auto rep2 = Handshake::responder(sR, aleatoire32());
    rep2.read_message1(ini.write_message1({}));
    Octets m2 = rep2.write_message2({});
    // Overwrites the clear ephemeral key at the head of message 2; the initiator must stop at its
    // first exchange with it.
    std::copy(faible.begin(), faible.end(), m2.begin());
    EXPECT_EQ(erreur([&] { ini.read_message2(m2); }), kZero);
  }
}

TEST(NoiseHandshake, LaConstructionDeTestEstHonnete) {
  // The hand-built message 1 must be accepted with a real key, or the
  // small-order case above could pass for the wrong reason.
  const Octets sR = aleatoire32(), sI = aleatoire32();
  auto rep = Handshake::responder(sR, aleatoire32());
  EXPECT_TRUE(rep.read_message1(message1AvecStatique(sR, publique(sI), &sI)).empty());
  EXPECT_EQ(rep.rs, publique(sI));
}

}  // namespace

// Sealed datagrams and the workstation proof checked by python3-cryptography
// alone (tools/verif_crypto.py): the phone opening what the PC seals, the PC
// opening what the phone seals, and the relay verifying the PC's proof.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trust/preuve_poste.h"
#include "port/primitives.h"
#include "trust/secure_channel.h"
#include "trust_python.h"
#include "outils_trust.h"
#include "trust_octets.h"

namespace {

using Octets = std::vector<std::uint8_t>;

std::string enHex(const Octets& v) { return test::versHex(v); }
// For text: the bytes are taken as they are, so "son" gives 736f6e.
std::string enHex(const std::string& s) {
  return test::versHex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Octets hex(const std::string& s) { return test::hex(s); }

using trust_test::aleatoire;

// One request and its one-line answer. A dead script is recorded as a failure and gives "", so the
// caller's comparison still runs; the ASSERT macros cannot be used in a function that returns a
// value.
std::string demander(test::PairPython& p, const std::string& json) {
  EXPECT_TRUE(p.ecrireLigne(json));
  auto l = p.lireLigne();
  EXPECT_TRUE(l.has_value()) << "verif_crypto.py ended early";
  return l.value_or("");
}

TEST(CanalPython, LeTelephoneOuvreCeQueLePcScelle) {
  const Octets envoi = aleatoire(32), reception = aleatoire(32), routage = aleatoire(32);
  const std::uint64_t idPc = 0x0123456789abcdefull, idTel = 42;
  secure::Channel pc;
  // The order is sending key, receiving key, own id, peer id, routing key. The script is later
  // given envoi to open what this side seals.
  ASSERT_TRUE(pc.arm(envoi.data(), reception.data(), idPc, idTel, routage.data()));
  test::PairPython verif(test::outil("verif_crypto.py"), {});
  ASSERT_TRUE(verif.lance());

  struct Cas {
    std::string charge;
    std::uint8_t canal;
    secure::Vers vers;
    const char* route;
  };
  // The cases mix both routes and three channels, with an empty payload and a 1200-byte one.
  const Cas cas[] = {{"image", 2, secure::kViaRelais, "relais"},
                     {"son", 3, secure::kDirect, "direct"},
                     {"", 1, secure::kViaRelais, "relais"},
                     {std::string(1200, 'v'), 2, secure::kDirect, "direct"}};
  // One counter runs across the channels and routes: the four datagrams are expected to carry 0,
  // 1, 2 and 3.
  std::uint64_t compteur = 0;
  for (const Cas& c : cas) {
    Octets d(c.charge.size() + secure::kSurcout);
    // seal works in place, so the payload must already sit at offset 17, with kSurcout bytes of
    // room allowed beyond its length.
    std::memcpy(d.data() + 17, c.charge.data(), c.charge.size());
    ASSERT_EQ(pc.seal(d.data(), d.size(), c.charge.size(), c.canal, c.vers), d.size());
    // The first case expects "81985529216486895 0 2 696d616765 relais": id in decimal, counter,
    // channel, payload in hex, route. An empty payload is written "-" so that the line keeps five
    // fields.
    const std::string attendu = std::to_string(idPc) + " " + std::to_string(compteur++) + " " +
                                std::to_string(c.canal) + " " +
                                (c.charge.empty() ? "-" : enHex(c.charge)) + " " + c.route;
    EXPECT_EQ(demander(verif, "{\"op\":\"ouvrir\",\"cle\":\"" + enHex(envoi) +
                                  "\",\"routage\":\"" + enHex(routage) + "\",\"datagramme\":\"" +
                                  enHex(d) + "\"}"),
              attendu);
  }
  // terminer closes the script's stdin, which ends its input; a script that failed on the way
  // would show here as a code other than 0.
  EXPECT_EQ(verif.terminer(), 0);
}

TEST(CanalPython, LePcOuvreCeQueLeTelephoneScelle) {
  const Octets envoi = aleatoire(32), reception = aleatoire(32), routage = aleatoire(32);
  // The phone's id has its top bit set, so it only survives the trip through decimal text if it is
  // treated as unsigned.
  const std::uint64_t idPc = 7, idTel = 0xfedcba9876543210ull;
  secure::Channel pc;
  ASSERT_TRUE(pc.arm(envoi.data(), reception.data(), idPc, idTel, routage.data()));
  test::PairPython verif(test::outil("verif_crypto.py"), {});
  ASSERT_TRUE(verif.lance());

  // Counter 3 comes after 5 and must still open, so late datagrams are accepted; the last value
  // then jumps far ahead and uses all eight bytes.
  for (std::uint64_t compteur : {5ull, 3ull, 0x1122334455667788ull}) {
    const std::string clair = "clavier " + std::to_string(compteur);
    // The phone seals with the key the PC receives with, and under its own id, the one given to
    // arm as the peer.
    Octets d = hex(demander(verif, "{\"op\":\"sceller\",\"cle\":\"" + enHex(reception) +
                                       "\",\"id\":" + std::to_string(idTel) +
                                       ",\"compteur\":" + std::to_string(compteur) +
                                       ",\"canal\":1,\"clair\":\"" + enHex(clair) + "\"}"));
    // open decrypts in place and sets n to the length of the plaintext, which is then read from
    // offset 17.
    std::size_t n = 0;
    ASSERT_TRUE(pc.open(d.data(), d.size(), 1, n)) << "counter " << compteur;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data() + 17), n), clair);
  }
  EXPECT_EQ(verif.terminer(), 0);
}

// The two sides hold opposite halves: the PC proves with its secret and the challenge's public
// key, the script recomputes with the challenge's secret and the PC's public key. Equal text shows
// that both build the same proof from the same fields.
TEST(PreuvePython, LeRelaisQuiDetientLeSecretDuDefiRetrouveLaPreuve) {
  test::PairPython relais(test::outil("verif_crypto.py"), {});
  ASSERT_TRUE(relais.lance());
  namespace pp = crypto::preuve_poste;
  struct Cas {
    std::string_view usage;
    std::string defi, cleRelais, empreinte, extra;
  };
  // The cases cover empty fields, UTF-8 text, and an extra of 65535 bytes, the largest length that
  // fits in 16 bits. The literal "d\xc3\xa9" "fi" is split because the f would otherwise be read
  // as another digit of the hex escape.
  const Cas cas[] = {
      {pp::kUsageAnnonce, "c2f1a0", "sha256//Zm9vYmFy", "ABCD-EFGH-IJKL-MNOP", ""},
      {pp::kUsageDeclaration, "", "", "", ""},
      {pp::kUsageSuccession, "d\xc3\xa9" "fi", "cle", "QRST-UVWX-YZ23-4567",
       "{\"cle\":\"abc\"}"},
      {pp::kUsageAnnonce, std::string(300, 'd'), std::string(1000, 'r'), "x",
       std::string(65535, 'e')},
  };
  for (const Cas& c : cas) {
    // Both key pairs are new for each case, while the same script process answers all of them.
    const Octets secretPc = aleatoire(32), secretRelais = aleatoire(32);
    Octets pubPc(32), cleDefi(32);
    crypto::x25519_public(pubPc.data(), secretPc.data());
    crypto::x25519_public(cleDefi.data(), secretRelais.data());
    const std::string preuve = pp::preuvePosteHex(secretPc.data(), enHex(cleDefi), c.usage,
                                                  c.defi, c.cleRelais, c.empreinte, c.extra);
    // 64 hex digits are a 32-byte proof. Checking the size first stops an empty result from
    // matching the empty answer of a failed exchange.
    ASSERT_EQ(preuve.size(), 64u);
    // Text fields travel as hex, so the quotes in an extra such as {"cle":"abc"} and the non-ASCII
    // bytes need no JSON escaping.
    EXPECT_EQ(demander(relais, "{\"op\":\"preuve\",\"secret\":\"" + enHex(secretRelais) +
                                   "\",\"pc\":\"" + enHex(pubPc) + "\",\"usage\":\"" +
                                   enHex(std::string(c.usage)) + "\",\"defi\":\"" +
                                   enHex(c.defi) + "\",\"relais\":\"" + enHex(c.cleRelais) +
                                   "\",\"empreinte\":\"" + enHex(c.empreinte) +
                                   "\",\"extra\":\"" + enHex(c.extra) + "\"}"),
              preuve)
        << c.usage << " with extra of " << c.extra.size() << " bytes";
  }
  EXPECT_EQ(relais.terminer(), 0);
}

}  // namespace

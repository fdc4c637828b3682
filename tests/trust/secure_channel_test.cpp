/*
 * Exercises secure::Channel, which seals and opens datagrams in place once arm has given it its
 * keys. A sealed datagram is a 17-byte header in clear (sender id, counter, channel number), the
 * encrypted payload, then 32 bytes whose last 16 are the routing tag. Each successful seal uses up
 * a counter, and the receiver accepts a counter once, within a window of 64. The fixture arms two
 * channels as mirrors, and its helpers seal on one side and open a copy on the other, so one
 * datagram can be altered, replayed or tried on several receivers.
 */
#include "trust/secure_channel.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Octets = std::vector<std::uint8_t>;
using Cle = std::array<std::uint8_t, 32>;

Cle cle(std::uint8_t graine) {
  Cle c;
  // Byte i is graine * 31 + i modulo 256, so seed 1 starts at 31 and seed 9 at 279 - 256 = 23.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(graine * 31 + i);
  return c;
}

// Reads eight bytes as little-endian whatever the host's order: p[7] goes in first and ends up in
// the top byte.
std::uint64_t lire64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr std::uint64_t kIdA = 0x1111222233334444ull;
constexpr std::uint64_t kIdB = 0xa5a5a5a5deadbeefull;

// A (PC) and B (phone) armed as mirrors of each other.
struct Canaux : ::testing::Test {
  // k1 protects A to B, k2 protects B to A, and kr keys the routing tag. arm takes the send key
  // before the receive key and the own id before the peer's, so B's call swaps both pairs.
  Cle k1 = cle(1), k2 = cle(2), kr = cle(3);
  secure::Channel a, b;

  void SetUp() override {
    ASSERT_TRUE(a.arm(k1.data(), k2.data(), kIdA, kIdB, kr.data()));
    ASSERT_TRUE(b.arm(k2.data(), k1.data(), kIdB, kIdA, kr.data()));
  }

  // One sealed datagram of A carrying `texte`.
  Octets sceller(const std::string& texte, std::uint8_t canal = 1,
                 secure::Vers vers = secure::kViaRelais) {
    Octets d(texte.size() + secure::kSurcout);
    // seal encrypts in place: the payload must already sit behind the room left for the header, in
    // a buffer kSurcout bytes larger than the text.
    std::memcpy(d.data() + secure::kEntete, texte.data(), texte.size());
    const std::size_t n = a.seal(d.data(), d.size(), texte.size(), canal, vers);
    // A fatal ASSERT needs a void function, and this one returns the datagram, so the check is an
    // EXPECT.
    EXPECT_EQ(n, d.size());
    return d;
  }

  // Opens a copy, as a datagram from the network would be.
  bool ouvrir(secure::Channel& c, Octets d, std::uint8_t canal = 1, std::string* texte = nullptr) {
    std::size_t n = 12345;
    const bool ok = c.open(d.data(), d.size(), canal, n);
    if (ok && texte) texte->assign(reinterpret_cast<const char*>(d.data() + secure::kEntete), n);
    if (!ok) {
      EXPECT_EQ(n, 12345u) << "a refused datagram must not set the length";
    }
    return ok;
  }
};

TEST(CanalSecurise, NonArmeRienNePasse) {
  secure::Channel c;
  // Five bytes of payload need 54 in all, so 60 leaves enough room and the missing keys alone
  // explain the refusal.
  Octets d(60);
  std::size_t n = 0;
  EXPECT_FALSE(c.armed());
  EXPECT_EQ(c.seal(d.data(), d.size(), 5, 1, secure::kDirect), 0u);
  EXPECT_FALSE(c.open(d.data(), d.size(), 1, n));
}

TEST_F(Canaux, AllerRetourEtEnteteEnClair) {
  const Octets d = sceller("touche A", 1);
  EXPECT_EQ(lire64(d.data()), kIdA);
  EXPECT_EQ(lire64(d.data() + 8), 0u);
  EXPECT_EQ(d[16], 1);
  EXPECT_NE(std::memcmp(d.data() + 17, "touche A", 8), 0) << "the payload must be encrypted";
  std::string texte;
  EXPECT_TRUE(ouvrir(b, d, 1, &texte));
  EXPECT_EQ(texte, "touche A");

  // And the other way round.
  Octets r(3 + secure::kSurcout);
  std::memcpy(r.data() + 17, "ack", 3);
  ASSERT_EQ(b.seal(r.data(), r.size(), 3, 1, secure::kDirect), r.size());
  std::size_t n = 0;
  ASSERT_TRUE(a.open(r.data(), r.size(), 1, n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 17), n), "ack");
}

TEST_F(Canaux, Charge0Et48Octets) {
  const Octets d = sceller("");
  EXPECT_EQ(d.size(), 49u);
  // Starting from "x" shows that the empty payload was really delivered and not just left unset.
  std::string texte = "x";
  EXPECT_TRUE(ouvrir(b, d, 1, &texte));
  EXPECT_EQ(texte, "");
  EXPECT_FALSE(ouvrir(b, Octets(d.begin(), d.end() - 1)));
}

TEST_F(Canaux, CapaciteTropPetiteNeConsommeAucunCompteur) {
  // Five bytes of payload need 54, so this buffer is one short. In the second call, max - 10 plus
  // 49 wraps round to 38, which a plain sum would take as fitting in 53.
  Octets d(5 + 48);
  EXPECT_EQ(a.seal(d.data(), d.size(), 5, 1, secure::kDirect), 0u);
  // A length that would wrap the capacity check.
  EXPECT_EQ(a.seal(d.data(), d.size(), std::numeric_limits<std::size_t>::max() - 10, 1,
                   secure::kDirect),
            0u);
  // A counter spent by either refused call would show here as a first value above 0.
  const Octets ok = sceller("hello");
  EXPECT_EQ(lire64(ok.data() + 8), 0u);
}

TEST_F(Canaux, MauvaisCanalMauvaisExpediteurMauvaiseCle) {
  const Octets d = sceller("x", 1);
  EXPECT_FALSE(ouvrir(b, d, 2)) << "another expected channel number";
  Octets autreId = d;
  autreId[3] ^= 0x40;
  EXPECT_FALSE(ouvrir(b, autreId));
  // Same sender and channel, but not armed with A's send key.
  secure::Channel c;
  // k9 stands where A's send key belongs, as c's receive key; the ids and channel are right, so
  // only the key can cause the refusal.
  const Cle k9 = cle(9);
  ASSERT_TRUE(c.arm(k2.data(), k9.data(), kIdB, kIdA, kr.data()));
  EXPECT_FALSE(ouvrir(c, d));
  // A datagram sealed on channel 2 and relabelled 1 does not verify either.
  Octets video = sceller("y", 2);
  video[16] = 1;
  EXPECT_FALSE(ouvrir(b, video));
  // The refusals on b did not mark the counter as seen, so the untouched datagram still opens.
  EXPECT_TRUE(ouvrir(b, d));
}

TEST_F(Canaux, ToutBitChangeEstRefuseEtLaFenetreNeBougePas) {
  const Octets d = sceller("charge utile de test");
  // The routing tag is left out because open does not check it: flipping its bits would not cause
  // a refusal.
  const std::size_t authentifies = d.size() - secure::kEtiquetteRoutage;
  for (std::size_t i = 0; i < authentifies; ++i) {
    // The step of 7 tries bits 0 and 7, the lowest and highest of each byte. In byte 15, the top
    // of the counter, bit 7 turns counter 0 into 2^63.
    for (int bit = 0; bit < 8; bit += 7) {
      Octets f = d;
      f[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(ouvrir(b, f)) << "byte " << i << " bit " << bit;
    }
  }
  // A forged counter far ahead must not have moved the window: the genuine
  // datagram still passes.
  EXPECT_TRUE(ouvrir(b, d));
}

TEST_F(Canaux, UnFauxEffaceLaZoneDeLaCharge) {
  Octets d = sceller("secret");
  d[20] ^= 1;
  std::size_t n = 0;
  // open is called directly because the helper works on a copy, which would hide what happens to
  // the buffer. The six payload bytes, 17 to 22, must come back as zeros, not as unverified
  // plaintext.
  EXPECT_FALSE(b.open(d.data(), d.size(), 1, n));
  EXPECT_EQ(Octets(d.begin() + 17, d.begin() + 23), Octets(6, 0));
}

TEST_F(Canaux, TronqueOuAllongeEstRefuse) {
  const Octets d = sceller("abcdef");
  Octets court(d.begin(), d.end() - 1), long_ = d;
  long_.push_back(0);
  EXPECT_FALSE(ouvrir(b, court));
  EXPECT_FALSE(ouvrir(b, long_));
  EXPECT_FALSE(ouvrir(b, Octets(d.begin(), d.begin() + 17)));
  EXPECT_TRUE(ouvrir(b, d));
}

TEST_F(Canaux, FenetreAntiRejeu) {
  std::vector<Octets> envoyes;
  // A's counter starts at 0 and rises by one per seal, so the index in this vector is also the
  // counter inside the datagram.
  for (int i = 0; i < 200; ++i) envoyes.push_back(sceller("n" + std::to_string(i)));
  struct Etape {
    std::uint64_t compteur;
    bool accepte;
  };
  struct Scenario {
    const char* nom;
    std::vector<Etape> etapes;
  };
  // The highest accepted counter and the 63 before it are in the window. After 100, counter 37 is
  // 63 behind and passes once, while 36 is 64 behind and is refused; accepting 101 then pushes 37
  // out too. A first counter of 150 likewise leaves 87 open and 86 too old.
  const Scenario scenarios[] = {
      {"doublon", {{5, true}, {5, false}, {6, true}, {6, false}, {5, false}}},
      {"desordre dans la fenetre", {{10, true}, {8, true}, {9, true}, {7, true}, {8, false}, {11, true}}},
      {"bord de la fenetre", {{100, true}, {37, true}, {37, false}, {36, false}, {101, true}, {37, false}}},
      {"saut de 64 remet la table", {{0, true}, {64, true}, {1, true}, {0, false}, {64, false}}},
      {"saut de 63 garde l'ancien", {{0, true}, {63, true}, {0, false}, {1, true}}},
      {"grand saut", {{3, true}, {199, true}, {3, false}, {136, true}, {135, false}}},
      {"premier recu quelconque", {{150, true}, {149, true}, {86, false}, {87, true}}},
  };
  for (const auto& s : scenarios) {
    // A new receiver for each scenario starts with an empty window, while the sealed datagrams are
    // shared.
    secure::Channel r;
    ASSERT_TRUE(r.arm(k2.data(), k1.data(), kIdB, kIdA, kr.data()));
    for (const auto& e : s.etapes)
      EXPECT_EQ(ouvrir(r, envoyes[e.compteur]), e.accepte) << s.nom << ", counter " << e.compteur;
  }
}

// Recomputes the routing tag with mbedTLS: HMAC-SHA-256 over the 17 header bytes alone, cut to 16.
// The payload plays no part in it.
Octets hmac16(const Cle& k, const std::uint8_t* data) {
  std::uint8_t mac[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), k.data(), k.size(), data, 17, mac);
  return Octets(mac, mac + 16);
}

TEST_F(Canaux, EtiquetteDeRoutage) {
  const Octets relais = sceller("via", 2, secure::kViaRelais);
  EXPECT_EQ(Octets(relais.end() - 16, relais.end()), hmac16(kr, relais.data()));
  // Any of these values other than kViaRelais leaves the routing field as 16 zero bytes, and the
  // datagram still opens.
  for (secure::Vers v : {secure::Vers{1}, secure::Vers{7}, secure::Vers{255}}) {
    const Octets direct = sceller("direct", 2, v);
    EXPECT_EQ(Octets(direct.end() - 16, direct.end()), Octets(16, 0)) << int{v};
    EXPECT_TRUE(ouvrir(b, direct, 2));
  }
  // The receiver does not judge the routing tag.
  Octets altere = relais;
  ASSERT_EQ(altere.size(), 3 + secure::kSurcout);
  altere[altere.size() - 5] ^= 0xff;
  EXPECT_TRUE(ouvrir(b, altere, 2));
}

TEST_F(Canaux, ReArmerContinueLeCompteurEtVideLaFenetre) {
  // These ten datagrams use counters 0 to 9, so the next one must carry 10 even under new keys.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ouvrir(b, sceller("avant")));
  const Cle n1 = cle(11), n2 = cle(12), nr = cle(13);
  ASSERT_TRUE(a.arm(n1.data(), n2.data(), kIdA, kIdB, nr.data()));
  const Octets apres = sceller("apres");
  EXPECT_EQ(lire64(apres.data() + 8), 10u);
  EXPECT_EQ(Octets(apres.end() - 16, apres.end()), hmac16(nr, apres.data()));
  EXPECT_FALSE(ouvrir(b, apres)) << "B still holds the old keys";

  // The peer re-armed too: its window starts again, so the peer's own
  // counters (which also kept counting) are judged afresh.
  ASSERT_TRUE(b.arm(n2.data(), n1.data(), kIdB, kIdA, nr.data()));
  EXPECT_TRUE(ouvrir(b, apres));
  EXPECT_FALSE(ouvrir(b, apres));
}

TEST_F(Canaux, ChaqueNonceEstNeuf) {
  // Channel number and counter make the nonce: across channels and re-arms,
  // no (channel, counter) pair comes back.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> vus;
  for (int tour = 0; tour < 3; ++tour) {
    for (std::uint8_t canal : {1, 2, 3}) {
      const Octets d = sceller("z", canal);
      vus.emplace_back(d[16], lire64(d.data() + 8));
    }
    // The keys are the same each time, so a counter that restarted at 0 here would reuse a nonce
    // under the same key.
    ASSERT_TRUE(a.arm(k1.data(), k2.data(), kIdA, kIdB, kr.data()));
  }
  for (std::size_t i = 0; i < vus.size(); ++i)
    for (std::size_t j = i + 1; j < vus.size(); ++j) EXPECT_NE(vus[i], vus[j]);
}

TEST(NonceDuCanal, DispositionDesOctets) {
  std::uint8_t n[12];
  secure::make_nonce(n, 3, 0x0102030405060708ull);
  // The channel number fills byte 0, bytes 1 to 3 stay zero, and the counter follows in
  // little-endian order from byte 4.
  const std::uint8_t attendu[12] = {3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(n, attendu, 12), 0);
}

}  // namespace

/*
 * Checks byte for byte how the command datagrams and the STUN messages of the session layer are
 * written and read back. Writers fill a buffer supplied by the test and readers give an optional
 * value, so a refusal shows as an empty result. The usual path is to build a valid message,
 * compare its bytes or alter one of them, then read it again. Limits are tried on both sides, so
 * moving one by a single unit fails a test. No mutable state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "session/messages_commande.h"

namespace {

using Octets = std::vector<std::uint8_t>;

// The kind sits at offset 12, after 8 bytes of session and 4 of sequence. A buffer of 12 bytes or
// fewer has no room for it, so it stays all zero instead of being written past its end.
Octets message(std::size_t taille, std::uint8_t nature) {
  Octets m(taille, 0);
  if (taille > 12) m[12] = nature;
  return m;
}

TEST(MessagesCommande, HeaderIsThirteenLittleEndianBytes) {
  Octets b(13);
  // The bytes of the session and sequence all differ, so a swapped byte or a shifted field shows
  // in the comparison. The sequence starts at offset 8 with its low byte, D4.
  ASSERT_TRUE(commande::ecrireEntete(b, {0x0102030405060708ull, 0xA1B2C3D4u, 24}));
  EXPECT_EQ(b, (Octets{8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1, 24}));
  const auto e = commande::lireEntete(b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session, 0x0102030405060708ull);
  EXPECT_EQ(e->sequence, 0xA1B2C3D4u);
  EXPECT_EQ(e->nature, 24);
  // Twelve bytes stop just before the kind, so both the reader and the writer must refuse them.
  EXPECT_FALSE(commande::lireEntete(std::span<const std::uint8_t>(b.data(), 12)));
  Octets court(12);
  EXPECT_FALSE(commande::ecrireEntete(court, {}));
}

// The phone-to-PC catalogue written out as sets of accepted lengths, checked
// against every kind and every length up to past the datagram limit.
TEST(MessagesCommande, EveryLengthOfEveryKindAcceptedOrRefused) {
  // Open-ended kinds still stop at 256 bytes. The loop below goes on to 320, so lengths 257 to 320
  // must be refused for them too.
  auto auMoins = [](std::size_t n) {
    std::set<std::size_t> s;
    for (std::size_t l = n; l <= 256; ++l) s.insert(l);
    return s;
  };
  // A kind missing from this map must be refused at every length. Kind 17 grows in steps of 18
  // bytes from 32 up to 122. Kind 22 has two lengths, and only the length is judged here, not its
  // match with the sub-kind.
  std::map<int, std::set<std::size_t>> admis = {
      {3, auMoins(21)},  {4, {20}},  {5, {15}},         {6, auMoins(16)},
      {7, auMoins(13)},  {8, {29}},  {10, {19}},        {15, auMoins(14)},
      {16, {23}},        {17, {32, 50, 68, 86, 104, 122}}, {19, {29}},
      {21, auMoins(13)}, {22, {22, 28}},                {24, {21}},
      {25, {19}},
  };
  for (int n = 0; n < 256; ++n) {
    const auto it = admis.find(n);
    for (std::size_t l = 0; l <= 320; ++l) {
      const bool attendu = it != admis.end() && it->second.count(l) > 0;
      // ASSERT stops at the first mismatch, which keeps a broken rule from printing thousands of
      // failures.
      ASSERT_EQ(commande::longueurAdmise(static_cast<std::uint8_t>(n), l), attendu)
          << "kind " << n << " length " << l;
    }
  }
}

TEST(MessagesCommande, RepairLengthGoesWithItsSubKind) {
  struct Cas {
    std::size_t taille;
    std::uint8_t sous;
    bool admis;
  };
  // The crossed pairs, 28 with 2 and 22 with 1, have lengths that kind 22 accepts, so the length
  // table alone would let them through. The sub-kind byte has to be read as well.
  const Cas cas[] = {{28, 1, true}, {22, 2, true}, {28, 2, false}, {22, 1, false},
                     {28, 3, false}, {22, 0, false}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.taille * 10 + c.sous);
    Octets m = message(c.taille, 22);
    m[13] = c.sous;
    EXPECT_EQ(commande::messageAdmis(m), c.admis);
  }
  // Twelve bytes hold no kind at all, 13 are a bare header, which is enough for kind 21, and 257
  // is one past the limit.
  EXPECT_FALSE(commande::messageAdmis(Octets(12, 0)));
  EXPECT_TRUE(commande::messageAdmis(message(13, 21)));
  EXPECT_FALSE(commande::messageAdmis(message(257, 21)));
}

TEST(MessagesCommande, PauseFilterAndEmittedLengths) {
  const std::set<int> pendantPause = {6, 8, 15, 16, 21, 22, 24};
  for (int n = 0; n < 256; ++n)
    EXPECT_EQ(commande::traiteePendantPause(static_cast<std::uint8_t>(n)),
              pendantPause.count(n) > 0)
        << n;
  // A kind that is not emitted has length 0. These lengths are separate from the accepted ones:
  // kind 7 is emitted at exactly 19 bytes but accepted from 13 up.
  const std::map<int, std::size_t> emis = {{7, 19},  {18, 28}, {20, 16}, {23, 23},
                                           {24, 21}, {26, 81}, {27, 17}, {28, 14}};
  for (int n = 0; n < 256; ++n) {
    const auto it = emis.find(n);
    EXPECT_EQ(commande::longueurEmise(static_cast<std::uint8_t>(n)),
              it == emis.end() ? 0u : it->second)
        << n;
  }
}

// Builds a 29-byte report of kind 8. The parameters are the fields whose limits are tested; the
// echo, the round trip and the image number are fixed so that their decoding can be checked.
Octets rapport(std::uint8_t pertes, std::uint8_t perdues, std::uint8_t images,
               std::uint8_t drapeaux, std::uint8_t imagesTel, std::uint8_t retards) {
  Octets m = message(29, 8);
  m[13] = pertes;
  m[14] = 0xFE, m[15] = 0xFF, m[16] = 0xFF, m[17] = 0xFF;  // echo -2
  m[18] = 0x2C, m[19] = 0x01;                              // 300 ms
  m[20] = 0x78, m[21] = 0x56, m[22] = 0x34, m[23] = 0x12;
  m[24] = perdues;
  m[25] = images;
  m[26] = drapeaux;
  m[27] = imagesTel;
  m[28] = retards;
  return m;
}

TEST(MessagesCommande, ReportRulesRefuseTheWholeReport) {
  struct Cas {
    const char* nom;
    Octets m;
    bool admis;
  };
  // The ordinary row also sits on three upper limits: loss 100, flags 3 and as many late frames as
  // frames. Each refused row breaks one rule only, so a failure points to that rule.
  const Cas cas[] = {
      {"ordinary", rapport(100, 2, 30, 3, 60, 60), true},
      {"loss 101", rapport(101, 2, 30, 0, 60, 0), false},
      {"lost above images", rapport(0, 31, 30, 0, 60, 0), false},
      {"lost equal images", rapport(0, 30, 30, 0, 60, 0), true},
      {"images 255", rapport(0, 0, 255, 0, 60, 0), false},
      {"images 254", rapport(0, 0, 254, 0, 60, 0), true},
      {"flags 4", rapport(0, 0, 30, 4, 60, 0), false},
      {"phone frames 255", rapport(0, 0, 30, 0, 255, 0), false},
      {"late above frames", rapport(0, 0, 30, 0, 10, 11), false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(commande::lireRapport(c.m).has_value(), c.admis);
  }
  const auto r = commande::lireRapport(rapport(7, 2, 30, 3, 60, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->echo, -2);
  EXPECT_EQ(r->allerRetourMs, 300);
  EXPECT_EQ(r->derniereImageVue, 0x12345678u);
  EXPECT_TRUE(r->masqueDemande());
  EXPECT_TRUE(r->enPause());
  // A valid report with one extra byte is refused: its length must be exact, unlike the formats
  // message, which may be longer.
  Octets longer = rapport(0, 0, 30, 0, 60, 0);
  longer.push_back(0);
  EXPECT_FALSE(commande::lireRapport(longer));
  Octets b(29);
  ASSERT_EQ(commande::ecrireRapport(b, 0, 0, *r), 29u);
  // Both sides are optionals, so this fails if the written report is refused as well as if a field
  // changes on the way.
  EXPECT_EQ(commande::lireRapport(b), r);
}

TEST(MessagesCommande, FormatsAndDecodingCapability) {
  EXPECT_FALSE(commande::lireFormats(message(13, 15)));  // no payload: ignored
  Octets f = message(14, 15);
  f[13] = 0x03;
  EXPECT_EQ(commande::lireFormats(f), 0x03);
  f.resize(40, 0xEE);  // later bytes are not read
  EXPECT_EQ(commande::lireFormats(f), 0x03);

  struct Cas {
    std::uint16_t lignes;
    std::uint32_t pixels;
    bool admis;
  };
  const Cas cas[] = {{1, 1000, false}, {2, 1000, true}, {720, 0, false}, {2160, 0xFFFFFFFFu, true}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.lignes);
    Octets m(23);
    // The writer returns the full 23 bytes even for values the reader then refuses. The minimum of
    // 2 lines and the non-zero pixel count are enforced on reading.
    ASSERT_EQ(commande::ecrireCapacite(m, 1, 1, {c.lignes, c.pixels}), 23u);
    const auto lu = commande::lireCapacite(m);
    EXPECT_EQ(lu.has_value(), c.admis);
    if (lu) {
      EXPECT_EQ(*lu, (commande::Capacite{c.lignes, c.pixels}));
    }
  }
  Octets m(23);
  commande::ecrireCapacite(m, 1, 1, {1080, 1});
  EXPECT_EQ(m[13], 0x38);  // 1080 little-endian
  EXPECT_EQ(m[14], 0x04);
  EXPECT_FALSE(commande::lireCapacite(std::span<const std::uint8_t>(m.data(), 22)));
}

TEST(MessagesCommande, RepairRequests) {
  Octets n(28);
  // The bitmap has only its lowest and highest bits set, so its first byte, at offset 20, and its
  // last, at offset 27, are both non-zero and fix its position and byte order.
  ASSERT_EQ(commande::ecrireNack(n, 9, 3, {0x01020304u, 0x0506, 0x8000000000000001ull}), 28u);
  EXPECT_EQ(n[13], 1);
  EXPECT_EQ(n[14], 0x04);
  EXPECT_EQ(n[18], 0x06);
  EXPECT_EQ(n[20], 0x01);
  EXPECT_EQ(n[27], 0x80);
  auto r = commande::lireReparation(n);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sousNature, 1);
  EXPECT_EQ(r->nack, (contract::NackTranches{0x01020304u, 0x0506, 0x8000000000000001ull}));

  struct Cas {
    const char* nom;
    Octets m;
    bool admis;
  };
  // Each buffer has the exact length for its sub-kind, so the refusals below come from the values
  // and not from the size. In the loss pair the lost image comes first and the good one second: 10
  // and 9 pass, 10 and 10 do not.
  Octets imageZero(28), bitmapZero(28), pertesOk(22), pertesEgal(22), pertesSup(22);
  commande::ecrireNack(imageZero, 0, 0, {0, 0, 1});
  commande::ecrireNack(bitmapZero, 0, 0, {5, 0, 0});
  commande::ecrirePertes(pertesOk, 0, 0, {10, 9});
  commande::ecrirePertes(pertesEgal, 0, 0, {10, 10});
  commande::ecrirePertes(pertesSup, 0, 0, {10, 11});
  Octets sousTrois = pertesOk;
  sousTrois[13] = 3;
  const Cas cas[] = {
      {"image 0", imageZero, false},       {"bitmap 0", bitmapZero, false},
      {"lost after good", pertesOk, true}, {"equal", pertesEgal, false},
      {"good after lost", pertesSup, false}, {"sub-kind 3", sousTrois, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(commande::lireReparation(c.m).has_value(), c.admis);
  }
  r = commande::lireReparation(pertesOk);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pertes, (commande::PertesImages{10, 9}));
}

TEST(MessagesCommande, StatusEchoAndDetailLayouts) {
  Octets s(19);
  ASSERT_EQ(commande::ecrireStatut(s, 0x11, 2, {2, -1, 0x3F}), 19u);
  EXPECT_EQ(s, (Octets{0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}));
  EXPECT_EQ(commande::lireStatut(s), (commande::Statut{2, -1, 0x3F}));
  Octets petit(18);
  EXPECT_EQ(commande::ecrireStatut(petit, 0, 0, {}), 0u);

  struct Drapeaux {
    bool tenue, pilote;
    std::uint8_t masque, coupure;
    std::uint8_t attendu;
  };
  // The last two arguments are choices, not bit masks: 1 and 2 each give their own bit and 3 gives
  // none. The combined row adds 0x01, 0x02, 0x08 and 0x10 to reach 0x1B.
  const Drapeaux d[] = {{false, false, 0, 0, 0x00}, {true, false, 0, 0, 0x01},
                        {false, true, 0, 0, 0x02},  {false, false, 1, 0, 0x04},
                        {false, false, 2, 0, 0x08}, {false, false, 0, 1, 0x10},
                        {false, false, 0, 2, 0x20}, {true, true, 2, 1, 0x1B},
                        {false, false, 3, 3, 0x00}};
  for (const Drapeaux& x : d)
    EXPECT_EQ(commande::drapeauxStatut(x.tenue, x.pilote, x.masque, x.coupure), x.attendu);

  const commande::Echo e{1, 2, 3, 4, 5, 6, 7, 8};
  Octets m(21);
  ASSERT_EQ(commande::ecrireEcho(m, 5, 6, e), 21u);
  EXPECT_EQ(m[12], 24);
  EXPECT_EQ(m[13], 1);
  EXPECT_EQ(m[20], 8);
  EXPECT_EQ(commande::lireEcho(m), e);
  m.push_back(0);
  EXPECT_FALSE(commande::lireEcho(m));

  commande::Detail det{};
  // Entry i has 7 as its low byte and i as its high byte. Entry 16 therefore starts at offset 77
  // with 7 and ends at offset 80, the last byte of the message, with 16.
  for (std::size_t i = 0; i < det.size(); ++i) det[i] = 0x01000000u * static_cast<std::uint32_t>(i) + 7;
  Octets dm(81);
  ASSERT_EQ(commande::ecrireDetail(dm, 1, 1, det), 81u);
  EXPECT_EQ(dm[13 + 4 * 16], 7);
  EXPECT_EQ(dm[13 + 4 * 16 + 3], 16);
  EXPECT_EQ(commande::lireDetail(dm), det);
}

TEST(MessagesCommande, FourIndependentNumberingStreams) {
  // Kinds 18, 20, 23, 27 and 28 share one counter, while 7, 24 and 26 each have their own. Numbers
  // start at 1, which leaves 0 to mean that the kind has no stream. The calls build on each other,
  // so their order matters.
  commande::CompteursSequence c;
  EXPECT_EQ(c.suivant(7), 1u);
  EXPECT_EQ(c.suivant(18), 1u);
  EXPECT_EQ(c.suivant(20), 2u);
  EXPECT_EQ(c.suivant(23), 3u);
  EXPECT_EQ(c.suivant(27), 4u);
  EXPECT_EQ(c.suivant(28), 5u);
  EXPECT_EQ(c.suivant(26), 1u);
  EXPECT_EQ(c.suivant(24), 1u);
  EXPECT_EQ(c.suivant(7), 2u);
  EXPECT_EQ(c.suivant(8), 0u);  // the PC never sends a report
  EXPECT_EQ(c.suivant(24), 2u);
}

// RFC 5769, 2.2: a sample IPv4 response (192.0.2.1:32853) with other
// attributes before and after its XOR-MAPPED-ADDRESS.
const Octets kReponseRfc5769 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
    0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
    0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
    0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

TEST(Stun, ReadsTheRfcSampleResponse) {
  ASSERT_TRUE(stun::estStun(kReponseRfc5769));
  EXPECT_EQ(stun::typeDe(kReponseRfc5769), stun::kSucces);
  const auto a = stun::lireAdresseMappee(kReponseRfc5769);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->adresse, 0xC0000201u);
  // On the wire the port is XORed with the top half of the magic cookie: 0xA147 xor 0x2112 is
  // 0x8055, or 32853.
  EXPECT_EQ(a->port, 32853);
  EXPECT_EQ(stun::transactionDe(kReponseRfc5769),
            (stun::Transaction{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
                               0xae}));
}

TEST(Stun, WritesRequestAndResponse) {
  const stun::Transaction t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Octets q(20);
  ASSERT_EQ(stun::ecrireRequete(q, t), 20u);
  EXPECT_EQ(q, (Octets{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_TRUE(stun::estStun(q));

  // A response is the 20-byte header plus one 12-byte attribute. The length in the header counts
  // only what follows it, hence 0x0c.
  Octets r(32);
  ASSERT_EQ(stun::ecrireReponse(r, t, 0xC0000201u, 32853), 32u);
  // Same attribute bytes as the RFC sample for the same address.
  EXPECT_EQ(Octets(r.begin() + 20, r.end()),
            (Octets{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}));
  EXPECT_EQ(Octets(r.begin(), r.begin() + 4), (Octets{0x01, 0x01, 0x00, 0x0c}));
  EXPECT_EQ(stun::lireAdresseMappee(r), (stun::AdresseMappee{0xC0000201u, 32853}));
  Octets court(31);
  EXPECT_EQ(stun::ecrireReponse(court, t, 0, 0), 0u);
}

TEST(Stun, RecognitionAndMalformedAttributes) {
  const stun::Transaction t{};
  Octets q(20);
  stun::ecrireRequete(q, t);
  Octets r(32);
  stun::ecrireReponse(r, t, 0x7F000001u, 48101);

  // Each copy breaks one condition: the first byte, the cookie, a trailing byte that the length
  // field does not announce, or a header one byte short.
  Octets premier64 = q;
  premier64[0] = 64;
  Octets cookie = q;
  cookie[7] ^= 1;
  Octets longueur = q;
  longueur.push_back(0);
  Octets dix_neuf(q.begin(), q.end() - 1);
  for (const Octets* o : {&premier64, &cookie, &longueur, &dix_neuf}) EXPECT_FALSE(stun::estStun(*o));
  // 63 is the largest first byte whose top two bits are clear, so it passes where 64 fails.
  Octets premier63 = q;
  premier63[0] = 63;
  EXPECT_TRUE(stun::estStun(premier63));

  struct Cas {
    const char* nom;
    Octets m;
  };
  // Offset 25 is the address family, after the 4-byte attribute header and one reserved byte.
  // Offset 23 is the low byte of the attribute length, 8 in a valid response.
  Octets famille2 = r;
  famille2[25] = 2;
  Octets court = r;
  court[23] = 4;  // attribute says 4 bytes
  Octets deborde = r;
  deborde[23] = 9;  // one byte past the end
  Octets sansAttribut = q;
  // The header length is lowered to 10 to agree with the 30 bytes left. The attribute still
  // announces 8 bytes with only 6 remaining, so the attribute's own bounds check has to catch it.
  Octets bout(r.begin(), r.end() - 2);
  bout[3] = 10;  // message ends inside the attribute
  const Cas cas[] = {{"IPv6 family", famille2},
                     {"too short", court},
                     {"past the end", deborde},
                     {"no attribute", sansAttribut},
                     {"cut attribute", bout}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_FALSE(stun::lireAdresseMappee(c.m));
  }
  // A first attribute of another type is skipped with its padding.
  Octets autre = {0x01, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 0, 0x80, 0x22, 0x00, 0x01, 'x', 0, 0, 0};
  // The one-byte value takes 4 bytes with its padding, so the address attribute starts at offset
  // 28. A reader that ignored the padding would look for it at 25. The header length of 0x14
  // covers both attributes, 8 and 12 bytes.
  autre.insert(autre.end(), r.begin() + 20, r.end());
  ASSERT_TRUE(stun::estStun(autre));
  EXPECT_EQ(stun::lireAdresseMappee(autre), (stun::AdresseMappee{0x7F000001u, 48101}));
}

}  // namespace

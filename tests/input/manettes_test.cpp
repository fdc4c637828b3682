/*
 * Exercises the gamepad state machine with a recording driver and hand-fed times in milliseconds,
 * so no thread or real clock is involved. A message enters through `recevoir`, which may ask for a
 * plug; `surveiller` then collects the driver's answer and applies the delays for silence and
 * unplugging. The tests compare the requests that reach the driver, and the last one checks the
 * byte layout of the messages.
 */
#include "input/manettes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/messages_commande.h"

namespace {

using manettes::Etat;
using manettes::Manettes;
using manettes::Message;

// Records the requests as "b0", "r0", "e0 <buttons>", "d0"; answers plug
// requests with what the test put in `reponses`.
class PiloteEnregistreur final : public manettes::Pilote {
 public:
  void demanderBranchement(int pad) override { journal.push_back("b" + std::to_string(pad)); }
  // An answer is handed out once and then reset to -1, which means "not answered yet". A test must
  // set it again for each plug it wants answered.
  bool resultat(int pad, manettes::Branchement& out) override {
    if (reponses[pad] < 0) return false;
    out = static_cast<manettes::Branchement>(reponses[pad]);
    reponses[pad] = -1;
    return true;
  }
  void envoyer(int pad, const Etat& e) override {
    journal.push_back("e" + std::to_string(pad) + " " + std::to_string(e.boutons));
  }
  void debrancher(int pad) override { journal.push_back("d" + std::to_string(pad)); }
  // Empties the journal while returning it, so each check sees only the requests made since the
  // previous one.
  std::vector<std::string> prendre() { return std::exchange(journal, {}); }

  std::vector<std::string> journal;
  int reponses[4] = {-1, -1, -1, -1};
};

Message connecte(int pad, std::uint16_t numero, std::uint16_t boutons) {
  Message m;
  m.manette = pad;
  m.numero = numero;
  m.connectee = true;
  m.etat.boutons = boutons;
  return m;
}

// `connectee` keeps its default here, which is what makes the message a disconnect.
Message deconnecte(int pad, std::uint16_t numero) {
  Message m;
  m.manette = pad;
  m.numero = numero;
  return m;
}

using V = std::vector<std::string>;

TEST(Manettes, PlugOnFirstStateThenRestAfterTwoSecondsOfSilence) {
  PiloteEnregistreur p;
  Manettes m(p);
  m.recevoir(connecte(0, 1, 0x10), 1000);
  m.recevoir(connecte(0, 2, 0x20), 1100);  // kept until the plug is answered
  EXPECT_EQ(p.prendre(), (V{"b0"}));
  m.surveiller(1200);
  EXPECT_TRUE(p.prendre().empty());
  p.reponses[0] = manettes::kBranchee;
  m.surveiller(1300);
  // Only the newest kept state goes out: 0x20 is sent as 32, and 0x10 is dropped.
  EXPECT_EQ(p.prendre(), (V{"e0 32"}));
  m.recevoir(connecte(0, 3, 0x40), 1400);
  EXPECT_EQ(p.prendre(), (V{"e0 64"}));
  m.surveiller(3400);  // exactly 2000 ms: not yet
  EXPECT_TRUE(p.prendre().empty());
  m.surveiller(3401);
  m.surveiller(9000);  // one neutral state, no more
  EXPECT_EQ(p.prendre(), (V{"e0 0"}));
  // The resting mark is what keeps later `surveiller` calls from sending the neutral state again.
  EXPECT_TRUE(m.place(0).auRepos);
}

TEST(Manettes, AnAnswerAfterTwoSecondsGivesANeutralState) {
  PiloteEnregistreur p;
  Manettes m(p);
  m.recevoir(connecte(1, 1, 0x10), 1000);
  p.reponses[1] = manettes::kBranchee;
  // The kept state dates from 1000 and is 2001 ms old when the answer is read, past the silence
  // limit. Sending it would press buttons the player may have released long ago, so a neutral
  // state replaces it.
  m.surveiller(3001);
  EXPECT_EQ(p.prendre(), (V{"b1", "e1 0"}));
  EXPECT_EQ(m.place(1).phase, 2);
}

TEST(Manettes, UnplugThreeSecondsAfterADisconnectUnlessItComesBack) {
  PiloteEnregistreur p;
  Manettes m(p);
  m.recevoir(connecte(2, 1, 1), 0);
  p.reponses[2] = manettes::kBranchee;
  m.surveiller(10);
  p.prendre();
  m.recevoir(deconnecte(2, 2), 100);
  EXPECT_EQ(p.prendre(), (V{"e2 0"}));
  m.recevoir(deconnecte(2, 3), 200);  // the pending unplug is not moved
  m.recevoir(connecte(2, 4, 5), 2600);  // back within 3 s
  // 3200 is past the unplug due at 3100, so the absence of "d2" shows that the reconnection at
  // 2600 cancelled it.
  m.surveiller(3200);
  EXPECT_EQ(p.prendre(), (V{"e2 5"}));
  m.recevoir(deconnecte(2, 5), 4000);
  m.surveiller(6999);
  EXPECT_EQ(p.prendre(), (V{"e2 0"}));
  // The unplug is due at exactly 3000 ms (4000 + 3000), unlike the silence rule, which needs more
  // than its 2000 ms.
  m.surveiller(7000);
  EXPECT_EQ(p.prendre(), (V{"d2"}));
  EXPECT_EQ(m.place(2).phase, 0);
  m.recevoir(connecte(2, 6, 1), 7100);
  EXPECT_EQ(p.prendre(), (V{"b2"}));
}

TEST(Manettes, NumberingWrapsAndOldMessagesAreCounted) {
  PiloteEnregistreur p;
  Manettes m(p);
  m.recevoir(deconnecte(3, 65535), 0);  // a free pad only records the numero
  EXPECT_TRUE(p.prendre().empty());
  m.recevoir(connecte(3, 0, 1), 1);  // 0 after 65535 is newer
  EXPECT_EQ(p.prendre(), (V{"b3"}));
  // The last accepted number is 0. A repeat, the number just before it and the one exactly half
  // the range away (32768) all count as old, so a number is newer only when it is 1 to 32767 steps
  // ahead, modulo 65536.
  for (std::uint16_t vieux : {0, 65535, 32768}) m.recevoir(connecte(3, vieux, 2), 2);
  EXPECT_EQ(m.place(3).refuses, 3u);
  m.recevoir(connecte(4, 9, 1), 3);  // no such pad: not counted
  m.recevoir(connecte(-1, 9, 1), 3);
  EXPECT_TRUE(p.prendre().empty());
  m.recevoir(connecte(1, 5, 1), 4);
  m.recevoir(connecte(1, 5, 1), 4);
  // The summary names places from 1, so pad 1 is "place 2". Its wording follows the count, and
  // pads without refusals are left out.
  EXPECT_EQ(m.bilanRefus(), "1 etat refuse comme trop ancien, place 2 ; 3 etats refuses comme trop "
                            "anciens, place 4");
}

TEST(Manettes, RefusedOrUnreachableAnswersFreeThePadAndSetTheFlag) {
  PiloteEnregistreur p;
  Manettes m(p);
  m.recevoir(connecte(0, 1, 1), 0);
  p.reponses[0] = manettes::kInjoignable;
  m.surveiller(1);
  EXPECT_TRUE(m.piloteInjoignable());
  EXPECT_EQ(m.place(0).phase, 0);
  // The pad was freed by the failed answer, so this newer message asks for a plug again. The flag
  // follows the latest answer: a refusal proves that the driver was reached and clears it.
  m.recevoir(connecte(0, 2, 1), 2);
  p.reponses[0] = manettes::kRefusee;
  m.surveiller(3);
  EXPECT_FALSE(m.piloteInjoignable());
  EXPECT_EQ(p.prendre(), (V{"b0", "b0"}));
}

TEST(Manettes, PauseRestsEveryPlayingPadAndStopUnplugsAll) {
  PiloteEnregistreur p;
  Manettes m(p);
  // Pad 0 gets a neutral state and the others button 1. Pad 2 is never answered, which leaves one
  // pad at rest, one playing and one still waiting.
  for (int pad = 0; pad < 3; ++pad) m.recevoir(connecte(pad, 10, pad ? 1 : 0), 0);
  p.reponses[0] = p.reponses[1] = manettes::kBranchee;
  m.surveiller(1);
  p.prendre();
  m.toutAuRepos();
  EXPECT_EQ(p.prendre(), (V{"e1 0"}));  // pad 0 was at rest, pad 2 not plugged
  m.recevoir(connecte(1, 1, 7), 5);     // numbering starts afresh after a pause
  EXPECT_EQ(p.prendre(), (V{"e1 7"}));
  m.toutDebrancher();
  // Pad 2 is unplugged too although its request was never answered, since the driver may still
  // complete it. Pad 3 was never asked for and gets nothing.
  EXPECT_EQ(p.prendre(), (V{"d0", "d1", "d2"}));
  EXPECT_EQ(m.bilanRefus(), "");
}

TEST(Manettes, MessagesAreReadOnlyAtTheirExactLength) {
  EXPECT_TRUE(manettes::longueurAdmise(29));
  EXPECT_FALSE(manettes::longueurAdmise(28));
  EXPECT_FALSE(manettes::longueurAdmise(30));
  std::vector<std::uint8_t> clair(29);
  ASSERT_TRUE(commande::ecrireEntete(clair, {0xabc, 7, commande::nature::kManette}));
  // The body follows the 13-byte header, low byte first: number 0x1234, pad, connected flag,
  // buttons 0x8001, two single bytes, then four signed 16-bit axes. 0x00 0x80 reads as -32768 and
  // 0xFF 0x7F as 32767, the two ends of the range.
  const std::uint8_t corps[16] = {0x34, 0x12, 2, 0xFF, 0x01, 0x80, 9, 10,
                                  0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 1, 0};
  std::copy(std::begin(corps), std::end(corps), clair.begin() + 13);
  const auto m = manettes::lireMessage(clair);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->numero, 0x1234);
  EXPECT_EQ(m->manette, 2);
  EXPECT_TRUE(m->connectee);
  EXPECT_EQ(m->etat, (Etat{0x8001, 9, 10, -32768, 32767, -1, 1}));
  clair.push_back(0);
  EXPECT_FALSE(manettes::lireMessage(clair));
  clair.resize(29);
  // Byte 12 holds the message's nature. The length is right again here, so the nature alone causes
  // the refusal.
  clair[12] = commande::nature::kTouche;
  EXPECT_FALSE(manettes::lireMessage(clair));

  std::uint8_t v[16];
  EXPECT_EQ(commande::longueurEmise(commande::nature::kVibration), manettes::kLongueurVibration);
  EXPECT_TRUE(commande::longueurAdmise(commande::nature::kManette, manettes::kLongueurMessage));
  ASSERT_EQ(manettes::ecrireVibration(v, 0xabc, 3, 1, 200, 100), 16u);
  EXPECT_EQ(commande::lireEntete(v)->nature, commande::nature::kVibration);
  EXPECT_EQ(v[13], 1);
  EXPECT_EQ(v[14], 200);
  EXPECT_EQ(v[15], 100);
  // Sixteen bytes are needed, 13 of header and 3 of body. A buffer of 15 gives 0 as the written
  // length.
  EXPECT_EQ(manettes::ecrireVibration(std::span<std::uint8_t>(v, 15), 1, 1, 0, 0, 0), 0u);
}

}  // namespace

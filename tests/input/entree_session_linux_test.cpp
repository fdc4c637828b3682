// The command thread's view of the input: whole plaintexts in, events out
// through the recording stand-in, lines in agent.log.
#include <gtest/gtest.h>

#include <cstring>

#include "agent/bureau_entree.h"
#include "banc_pointeur_linux.h"
#include "fake_session_entourage.h"
#include "session/messages_commande.h"

namespace {

std::vector<std::uint8_t> message(std::uint32_t sequence, std::uint8_t nature,
                                  std::vector<std::uint8_t> corps) {
  std::vector<std::uint8_t> m(13 + corps.size());
  commande::ecrireEntete(m, {0x99, sequence, nature});
  if (!corps.empty()) std::memcpy(m.data() + 13, corps.data(), corps.size());
  return m;
}

TEST(EntreeDistante, DispatchInTheCommandLoopsOrder) {
  test::BancPointeur b({{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 1024}});
  entree::simulation::FenetreScriptee f;
  f.fil = 5;
  f.cadreDwm = repere::Cadre{0, 0, 1920, 1080};
  f.classe = L"Jeu";
  b.poste.devant = f;
  b.poste.dispositions[5] = entree::simulation::kFrancais;
  test::JournalDepuis journal;
  session::EntreeDistante& e = b.entree;
  agent::suivreBureauEntree();  // the stand-in's "Default": the tally counts
  e.demarrer(0xABC);
  e.tour(0, true);
  // Key 151 (W place) pressed and released 10 ms later: Z on AZERTY, held 40 ms.
  EXPECT_TRUE(e.message(message(1, 4, {151, 0, 0, 0, 0, 0, 0}), 0, false).traite);
  EXPECT_TRUE(e.message(message(2, 4, {151, 0, 1, 0, 0, 0, 0}), 10, false).traite);
  e.tour(39, true);
  e.tour(40, true);
  // A pointer window with one absolute order, then a malformed one (twice).
  std::vector<std::uint8_t> fenetre = {1, 1, 0, 1, 1, 100, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto effet = e.message(message(3, 17, fenetre), 50, false);
  EXPECT_TRUE(effet.rapportImmediat);
  EXPECT_TRUE(e.message(message(4, 17, {7}), 60, false).refuse);
  EXPECT_TRUE(e.message(message(5, 17, {}), 61, false).refuse);
  // Screen choice during a pause: accepted, no move.
  effet = e.message(message(6, 6, {2, 2, 0}), 70, true);
  EXPECT_TRUE(effet.ecranChoisi);
  EXPECT_EQ(effet.ecran, 2);
  // A short kind 4 is not handled (but still flushes).
  EXPECT_FALSE(e.message(message(7, 4, {0x41}), 80, false).traite);
  EXPECT_EQ(b.journal(), (std::vector<std::string>{"k 5a 11 0", "k 5a 11 2", "s c001 3430 3064 0",
                                                   "p 100 50"}));
  std::array<std::uint8_t, 15> corps{};
  ASSERT_TRUE(e.rapportPointeur(100, corps));
  EXPECT_EQ(corps[0], 2);     // last number: the selection
  EXPECT_EQ(corps[2], 0x41);  // numbered, has reference
  EXPECT_EQ(corps[3], 2);     // current screen
  EXPECT_EQ(corps[4], 1);     // cursor on screen 1
  EXPECT_EQ(e.lettresDesPlaces(), (std::array<std::uint8_t, 4>{0x5A, 0x51, 0x53, 0x44}));
  EXPECT_EQ(e.formeCurseur(), 1);
  // The phone drops the hand with the left button held.
  e.message(message(8, 17, {1, 3, 0, 4, 1, 10, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 200,
            false);
  EXPECT_EQ(e.boutonsTenus(), 1);
  b.poste.vider();
  e.tour(3000, false);
  EXPECT_EQ(b.journal(), (std::vector<std::string>{"s 4 0 0 0"}));
  ASSERT_TRUE(e.rapportPointeur(3010, corps));
  EXPECT_EQ(corps[2] & 0x10, 0x10);  // buttons released by force
  e.terminer(3020);
  EXPECT_EQ(journal.occurrences("session 0000000000000abc: clavier: disposition du PC 040c"), 1);
  EXPECT_EQ(journal.occurrences("session 0000000000000abc: fenetre du pointeur refusee (compte, 1 "
                                "octets)"),
            1);
  EXPECT_TRUE(journal.contient("session 0000000000000abc: clavier: touches injectees 1, dont 1 "));
  EXPECT_TRUE(journal.contient("session 0000000000000abc: pointeur: curseur cache 0 episode(s) "
                               "dit(s), 0 non dit(s)"));
  EXPECT_TRUE(journal.contient("session 0000000000000abc: pointeur: 3 ordre(s) recu(s)"));
  EXPECT_TRUE(journal.contient("session 0000000000000abc: repere: cache "));
}

}  // namespace

/*
 * Drives a session's caret sender by hand-given times and checks when it asks for a reading, which
 * bodies it gives out and the line it logs at the end. Three lambdas replace the shared reader and
 * capture local variables by reference, so the test changes the reading between rounds. Each round
 * that returns true is followed by envoye, which the repeat delay and the message count depend on.
 */
#include "input/curseur_session.h"

#include <gtest/gtest.h>

#include "fake_session_entourage.h"

namespace {

using namespace curseur_ecriture;

TEST(CurseurSession, AsksEvery50MsSendsOnChangeAndLogsTheSessionsGrowth) {
  test::JournalDepuis journal;
  std::vector<long long> demandes;
  Lecture lecture;
  Comptes c;
  // The count is already 10 when the session starts, and the log reports the growth only: 14 - 10
  // = 4.
  c.win32 = 10;
  entree::SourceCurseur s;
  s.demander = [&](long long t) { demandes.push_back(t); };
  s.derniere = [&] { return lecture; };
  s.comptes = [&] { return c; };
  auto curseur = entree::creerCurseurTexte(s);
  curseur->demarrer(0xabc);
  const std::vector<pointeur::Ecran> ecrans = {{2, 0, 0, 1920, 1080}};
  std::array<std::uint8_t, 10> corps{};

  EXPECT_FALSE(curseur->tour(0, ecrans, corps));  // nothing found: nothing sent
  lecture = {1, kWin32, {100, 200, 2, 18}, 10};
  EXPECT_FALSE(curseur->tour(49, ecrans, corps));  // not asked within 50 ms
  ASSERT_TRUE(curseur->tour(50, ecrans, corps));
  EXPECT_EQ(corps, (std::array<std::uint8_t, 10>{1, 2, 100, 0, 200, 0, 2, 0, 18, 0}));
  curseur->envoye(50);
  EXPECT_FALSE(curseur->tour(100, ecrans, corps));
  lecture.instantMs = 500;
  ASSERT_TRUE(curseur->tour(550, ecrans, corps));  // repeated after 500 ms
  curseur->envoye(550);
  lecture.valide = 0;
  ASSERT_TRUE(curseur->tour(600, ecrans, corps));  // gone: one all-zero body
  EXPECT_EQ(corps, (std::array<std::uint8_t, 10>{}));
  curseur->envoye(600);
  EXPECT_FALSE(curseur->tour(650, ecrans, corps));
  // The round at 49 is missing because it came less than 50 ms after the request at 0.
  EXPECT_EQ(demandes, (std::vector<long long>{0, 50, 100, 550, 600, 650}));

  c.win32 = 14;
  c.aucune = 2;
  curseur->terminer();
  EXPECT_TRUE(journal.contient(
      "session 0000000000000abc: curseur d'ecriture : 3 message(s) emis dont 2 present(s) ; "
      "lectures win32 4, msaa 0, uia 0, uia selection 0, focus 0, aucune 2 ; refus du point "
      "d'insertion 0, curseur win32 cache 0, focus elargi 0 ; appels msaa annules 0"));
}

}  // namespace

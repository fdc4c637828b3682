/*
 * Checks the mute list and the class that mutes outputs in place, from its text format and list
 * rules up to whole sessions over simulated outputs. A session runs couper, which records ids and
 * then mutes them, surveiller after the manual clock has moved, and rendre, which unmutes and
 * drops the file; reparer does that last part from a file left behind. The tests compare three
 * things: the outputs' mute flags, the list on disk and the journal lines. The last test kills a
 * child process part way and reads its outputs back from a shared state file.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/journal_agent.h"
#include "faux_son.h"
#include "sound/coupure_sur_place.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {

using audio::EtatSortie;
using audio::Ids;

using Journal = test::JournalDepuis;

// Adds a zero high byte after each character, so "ab" becomes 61 00 62 00, little-endian. This
// holds for ASCII only. The expected bytes thus do not depend on serialiser itself.
std::string utf16(const std::string& ascii) {
  std::string o;
  for (char c : ascii) {
    o.push_back(c);
    o.push_back('\0');
  }
  return o;
}

TEST(ListesCoupure, FileTextIsUtf16LinesAndReadsTolerantly) {
  // The empty id and the one holding a line feed are left out: written as they are, "x\ny" would
  // read back as two ids.
  EXPECT_EQ(audio::serialiser({L"ab", L"", L"x\ny", L"c"}), utf16("ab\nc\n"));
  struct Cas {
    const char* nom;
    std::string octets;
    Ids ids;
  } cas[] = {
      {"lf", utf16("a\nbc\n"), {L"a", L"bc"}},
      {"crlf", utf16("a\r\nbc\r\n"), {L"a", L"bc"}},
      {"empty lines", utf16("\n\na\n\r\n"), {L"a"}},
      {"last line without lf", utf16("a\nb"), {L"a", L"b"}},
      {"odd last byte", utf16("a\nb") + "x", {L"a", L"b"}},
      {"only one cr dropped", utf16("a\r\r\n"), {L"a\r"}},
      {"empty", "", {}},
  };
  for (const Cas& c : cas) EXPECT_EQ(audio::deserialiser(c.octets), c.ids) << c.nom;
  // Characters beyond the basic plane are two code units on every target.
  std::wstring loin = L"{";
  // Where wchar_t has 16 bits the character must be spelled as its surrogate pair: 0x1F50A -
  // 0x10000 = 0xF50A, whose top ten bits give D83D and low ten bits DD0A.
  if (sizeof(wchar_t) == 2) {
    loin += static_cast<wchar_t>(0xD83D);
    loin += static_cast<wchar_t>(0xDD0A);
  } else {
    loin += static_cast<wchar_t>(0x1F50A);
  }
  const std::string o = audio::serialiser({loin});
  EXPECT_EQ(o.size(), 8u);  // '{', two surrogates, LF
  // With a 32-bit wchar_t the pair has to be joined again on reading, or three characters would
  // come back instead of two.
  EXPECT_EQ(audio::deserialiser(o), Ids{loin});
}

TEST(ListesCoupure, MergeMuteRestoreAndStateRules) {
  // The old list keeps its order and new ids follow it, without duplicates or empty ids. Later
  // tests compare whole lists, so this order counts.
  EXPECT_EQ(audio::fusionner({L"a", L"b", L""}, {L"b", L"c", L"a", L"d"}), (Ids{L"a", L"b", L"c", L"d"}));
  const std::vector<EtatSortie> etats{{L"a", false}, {L"b", true}, {L"", false}, {L"c", false}};
  EXPECT_EQ(audio::sortiesACouper(etats), (Ids{L"a", L"c"}));
  // "a" is audible but already listed, so it is not new: someone unmuted it after it was recorded.
  // Only "c" is both audible and unlisted.
  EXPECT_EQ(audio::nouvellesACouper(etats, {L"a"}), (Ids{L"c"}));
  // An id is given back when it is listed and muted now. "a" is already audible and "z" is not
  // among the outputs, which leaves "b".
  EXPECT_EQ(audio::sortiesARendre({L"a", L"b", L"z"}, etats), (Ids{L"b"}));
  EXPECT_EQ(audio::sortiesAbsentes({L"a", L"z", L"y"}, etats), (Ids{L"z", L"y"}));
  // The first argument false gives 0 whatever the second says. Otherwise 1 means all outputs are
  // muted and 2 that at least one is still audible.
  EXPECT_EQ(audio::etatAnnonce(false, true), 0);
  EXPECT_EQ(audio::etatAnnonce(false, false), 0);
  EXPECT_EQ(audio::etatAnnonce(true, true), 1);
  EXPECT_EQ(audio::etatAnnonce(true, false), 2);
}

// Members are initialised in declaration order, each from those above it: the path from the
// folder, the file from the path, coupure from the last three. Moving one up would use something
// not yet built.
struct Banc {
  test::DossierTemporaire dossier;
  std::filesystem::path chemin = dossier / "sorties-coupees.txt";
  test_son::SortiesFausses sorties;
  std::unique_ptr<audio::FichierCoupures> fichier = audio::fichierCoupures(chemin);
  test::HorlogeManuelle horloge;
  audio::CoupureSurPlace coupure{sorties, *fichier, horloge};

  // Reads the disk directly rather than asking coupure, so it sees what a later start would find.
  Ids liste() const { return audio::deserialiser(test::lireFichier(chemin)); }
  bool existe() const { return std::filesystem::exists(chemin); }
};

TEST(CoupureSurPlace, RecordsThenMutesAndGivesBackOnlyWhatItMuted) {
  Journal j;
  Banc b;
  b.sorties.brancher(L"hp");
  b.sorties.brancher(L"deja", true);  // muted by the user
  b.sorties.brancher(L"hdmi");
  // Each mute finds its id already in the file.
  b.sorties.echecs.avantMuet = [&](const std::wstring& id, bool muet) {
    // The hook also runs when an output is unmuted, so the check is limited to mutes.
    if (muet) {
      const Ids l = b.liste();
      EXPECT_NE(std::find(l.begin(), l.end(), id), l.end()) << "muted before being recorded";
    }
  };
  EXPECT_TRUE(b.coupure.couper());
  EXPECT_EQ(b.coupure.etat(), 1);
  // "deja" is not recorded because it was muted beforehand; that absence is what keeps rendre from
  // unmuting it below.
  EXPECT_EQ(b.liste(), (Ids{L"hp", L"hdmi"}));
  EXPECT_TRUE(b.sorties.muet(L"hp"));
  EXPECT_TRUE(b.sorties.muet(L"hdmi"));
  EXPECT_EQ(j.occurrences("audio: le son du poste est coupe sur place"), 1);
  b.coupure.rendre();
  EXPECT_EQ(b.coupure.etat(), 0);
  EXPECT_FALSE(b.sorties.muet(L"hp"));
  EXPECT_FALSE(b.sorties.muet(L"hdmi"));
  EXPECT_TRUE(b.sorties.muet(L"deja"));
  EXPECT_FALSE(b.existe());
  EXPECT_EQ(j.occurrences("audio: les sorties du poste sont rendues sonores"), 1);
}

TEST(CoupureSurPlace, AllAlreadyMutedWritesNothingAndTouchesNothing) {
  Banc b;
  b.sorties.brancher(L"hp", true);
  EXPECT_TRUE(b.coupure.couper());
  EXPECT_EQ(b.coupure.etat(), 1);
  EXPECT_FALSE(b.existe());
  b.coupure.rendre();
  EXPECT_TRUE(b.sorties.muet(L"hp"));
  EXPECT_TRUE(b.sorties.appels.empty());
  // No output at all: the same.
  Banc vide;
  // With no outputs, "all muted" holds trivially, so the call succeeds and the state is 1.
  EXPECT_TRUE(vide.coupure.couper());
  EXPECT_EQ(vide.coupure.etat(), 1);
}

TEST(CoupureSurPlace, NewOutputsAreMutedAfterTwoSecondsAndTheUserKeepsTheLastWord) {
  Journal j;
  Banc b;
  b.sorties.brancher(L"hp");
  ASSERT_TRUE(b.coupure.couper());
  b.sorties.brancher(L"casque");
  // surveiller looks at the outputs again only after two seconds: at 1999 ms the headphones are
  // still audible, at 2001 ms they are muted and added to the list.
  b.horloge.avancer(std::chrono::milliseconds(1999));
  b.coupure.surveiller();
  EXPECT_FALSE(b.sorties.muet(L"casque"));
  b.horloge.avancer(std::chrono::milliseconds(2));
  b.coupure.surveiller();
  EXPECT_TRUE(b.sorties.muet(L"casque"));
  EXPECT_EQ(b.liste(), (Ids{L"hp", L"casque"}));
  EXPECT_EQ(b.coupure.etat(), 1);
  EXPECT_EQ(j.occurrences("audio: une sortie branchee en cours de session est coupee aussi"), 1);

  // The user unmutes the speakers: they stay audible, the state says so, and
  // the end leaves them alone.
  b.sorties.regler(L"hp", false);
  b.horloge.avancer(std::chrono::seconds(3));
  b.coupure.surveiller();
  EXPECT_FALSE(b.sorties.muet(L"hp"));
  EXPECT_EQ(b.coupure.etat(), 2);
  // regler does not add to appels, so the count covers changes made through a session. "hp" is
  // listed but audible, so rendre skips it and one call is added, for "casque".
  const std::size_t appels = b.sorties.appels.size();
  b.coupure.rendre();
  EXPECT_FALSE(b.sorties.muet(L"casque"));
  EXPECT_EQ(b.sorties.appels.size(), appels + 1);  // only the headphones
  EXPECT_FALSE(b.existe());
}

TEST(CoupureSurPlace, FailuresLeaveSoundAndSayNotAllMuted) {
  {
    Journal j;
    Banc b;
    b.sorties.brancher(L"hp");
    b.sorties.brancher(L"tetu");
    // One refusal makes couper return false and the state 2, while the output that accepted stays
    // muted.
    b.sorties.echecs.refusentMuet = {L"tetu"};
    EXPECT_FALSE(b.coupure.couper());
    EXPECT_EQ(b.coupure.etat(), 2);
    EXPECT_TRUE(b.sorties.muet(L"hp"));
    EXPECT_EQ(j.occurrences("audio: une sortie du poste a refuse de se taire"), 1);
  }
  {
    Banc b;
    b.sorties.brancher(L"hp");
    // ouvrir now returns null, so the outputs cannot be seen at all; the state must not claim
    // silence.
    b.sorties.echecs.enumerateur = true;
    EXPECT_FALSE(b.coupure.couper());
    EXPECT_EQ(b.coupure.etat(), 2);
    b.horloge.avancer(std::chrono::seconds(3));
    b.coupure.surveiller();  // skipped
    EXPECT_EQ(b.coupure.etat(), 2);
    EXPECT_FALSE(b.sorties.muet(L"hp"));
  }
  {
    // The new list cannot be written: the old file stays whole, nothing is muted.
    Journal j;
    Banc b;
    test::ecrireFichier(b.chemin, audio::serialiser({L"ancienne"}));
    // A directory standing where the temporary file goes makes the write fail before the real list
    // is touched.
    std::filesystem::create_directory(b.chemin.string() + ".tmp");
    b.sorties.brancher(L"hp");
    EXPECT_FALSE(b.coupure.couper());
    EXPECT_EQ(b.coupure.etat(), 2);
    EXPECT_FALSE(b.sorties.muet(L"hp"));
    EXPECT_EQ(b.liste(), Ids{L"ancienne"});
    EXPECT_EQ(j.occurrences("audio: sorties a couper impossibles a retenir — elles restent sonores"), 1);
  }
  {
    // No enumerator at the end: the file is kept for the next start.
    Banc b;
    b.sorties.brancher(L"hp");
    ASSERT_TRUE(b.coupure.couper());
    b.sorties.echecs.enumerateur = true;
    b.coupure.rendre();
    // The state returns to 0 even though "hp" is still muted; the file is then the sole record of
    // it, and reparer works from that.
    EXPECT_EQ(b.coupure.etat(), 0);
    EXPECT_EQ(b.liste(), Ids{L"hp"});
    b.sorties.echecs.enumerateur = false;
    audio::CoupureSurPlace::reparer(b.sorties, *b.fichier);
    EXPECT_FALSE(b.sorties.muet(L"hp"));
    EXPECT_FALSE(b.existe());
  }
}

// An output muted here and unplugged before the end stays muted at the
// endpoint: it stays listed until it is back and given back, or until the
// system forgets it.
TEST(CoupureSurPlace, AbsentOutputsStayRecordedUntilTheyAreGivenBack) {
  Journal j;
  Banc b;
  b.sorties.brancher(L"hp");
  b.sorties.brancher(L"casque");
  ASSERT_TRUE(b.coupure.couper());
  b.sorties.debrancher(L"casque");
  b.coupure.rendre();
  EXPECT_FALSE(b.sorties.muet(L"hp"));
  EXPECT_EQ(b.liste(), Ids{L"casque"});
  EXPECT_EQ(j.occurrences("audio: 1 sortie(s) absente(s) restent notees, rendues a leur retour"), 1);

  // A start with the headset still away: nothing to say, nothing changes.
  audio::CoupureSurPlace::reparer(b.sorties, *b.fichier);
  EXPECT_EQ(b.liste(), Ids{L"casque"});
  EXPECT_EQ(j.occurrences("audio: une session interrompue avait coupe le son"), 0);

  // The next session records on top of it, and its end gives the headset back
  // once it is plugged in again.
  audio::CoupureSurPlace deuxieme(b.sorties, *b.fichier, b.horloge);
  // The new ids are merged after the old one. Overwriting the list would lose "casque" and leave
  // it muted for good.
  ASSERT_TRUE(deuxieme.couper());
  EXPECT_EQ(b.liste(), (Ids{L"casque", L"hp"}));
  // Plugged back in as muted, since the endpoint kept its flag while it was away.
  b.sorties.brancher(L"casque", true);
  deuxieme.rendre();
  EXPECT_FALSE(b.sorties.muet(L"casque"));
  EXPECT_FALSE(b.sorties.muet(L"hp"));
  EXPECT_FALSE(b.existe());

  // An output the system no longer knows at all is dropped.
  Banc c;
  c.sorties.brancher(L"hp");
  c.sorties.brancher(L"usb");
  ASSERT_TRUE(c.coupure.couper());
  c.sorties.debrancher(L"usb");
  // Removes the id from the known ones too, so connue answers false and the entry goes; with
  // nothing left to list, the file is deleted.
  c.sorties.oublier(L"usb");
  c.coupure.rendre();
  EXPECT_FALSE(c.existe());
}

TEST(CoupureSurPlace, RepairGivesBackWhatAnInterruptedSessionLeft) {
  {
    Journal j;
    Banc b;
    b.sorties.brancher(L"hp", true);
    b.sorties.brancher(L"autre", true);
    // A list written by hand, with CRLF. "autre" is muted as well but unlisted, so the repair must
    // leave it alone.
    test::ecrireFichier(b.chemin, utf16("hp\r\n"));
    audio::CoupureSurPlace::reparer(b.sorties, *b.fichier);
    EXPECT_FALSE(b.sorties.muet(L"hp"));
    EXPECT_TRUE(b.sorties.muet(L"autre"));
    EXPECT_FALSE(b.existe());
    EXPECT_EQ(j.occurrences("audio: une session interrompue avait coupe le son — il est rendu"), 1);
  }
  {
    Journal j;
    Banc b;
    // A file without ids is deleted silently: the count below matches any journal line starting
    // with "audio: ".
    test::ecrireFichier(b.chemin, "");
    audio::CoupureSurPlace::reparer(b.sorties, *b.fichier);
    EXPECT_FALSE(b.existe());
    audio::CoupureSurPlace::reparer(b.sorties, *b.fichier);  // no file: nothing
    EXPECT_EQ(j.occurrences("audio: "), 0);
  }
}

// Killed between writing the list and muting the second output: the next
// start gives the first one back.
ORVANE_ENFANT(son_tue_en_coupant) {
  test_son::SortiesFausses sorties(args.at(1));
  const auto fichier = audio::fichierCoupures(args.at(0));
  sorties.echecs.avantMuet = [](const std::wstring& id, bool muet) {
    // _Exit runs no destructors or exit handlers, so nothing gets a chance to clean up. The hook
    // runs before the flag is stored, so "hdmi" stays audible in the shared file.
    if (muet && id == L"hdmi") std::_Exit(9);
  };
  test::HorlogeManuelle h;
  audio::CoupureSurPlace c(sorties, *fichier, h);
  c.couper();
  return 0;
}

TEST(CoupureSurPlace, KillBetweenRecordAndMuteIsRepairedAtTheNextStart) {
  Banc b;
  const auto etat = b.dossier / "sorties.etat";
  {
    // Writes both outputs, audible, to the state file from which the child starts.
    test_son::SortiesFausses partagees(etat);
    partagees.brancher(L"hp");
    partagees.brancher(L"hdmi");
  }
  test::Enfant e("son_tue_en_coupant", {b.chemin.string(), etat.string()});
  ASSERT_TRUE(e.lance());
  EXPECT_EQ(e.attendre(), 9);
  // Built after the child has died, so it loads the state the child left.
  test_son::SortiesFausses apres(etat);
  EXPECT_TRUE(apres.muet(L"hp"));
  EXPECT_FALSE(apres.muet(L"hdmi"));
  // Both ids are listed although one was muted, because the whole list is written before the first
  // mute.
  EXPECT_EQ(b.liste(), (Ids{L"hp", L"hdmi"}));
  audio::CoupureSurPlace::reparer(apres, *b.fichier);
  EXPECT_FALSE(apres.muet(L"hp"));
  EXPECT_FALSE(b.existe());
}

}  // namespace

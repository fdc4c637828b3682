/*
 * Checks the agent's log at three depths: the text of a line, the decisions to open, retry and
 * rotate, and the file on disk. The decisions run against AccesFactice, whose scripted answers are
 * set before a call and whose counters and trace are read after it, so refusals and races need no
 * real file. The tests on disk share one log path per process and therefore delete both
 * generations first. Cases that need another ProgramData or that remove the folder run in child
 * processes, which answer through an exit code or a file.
 */
#include "agent/journal_agent.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support.h"

namespace {

std::string ligne(const char* fmt, ...) ORVANE_FORMAT_PRINTF(1, 2);
std::string ligne(const char* fmt, ...) {
  std::va_list a;
  va_start(a, fmt);
  // The fixed time has one-digit month, day, hour, minute and second, so the expected stamps also
  // prove the zero padding.
  std::string r = journal_agent::composerLigne({2026, 3, 7, 9, 5, 1}, fmt, a);
  va_end(a);
  return r;
}

TEST(LigneDuJournal, StampMessageAndCrLf) {
  EXPECT_EQ(ligne("%s", ""), "2026-03-07 09:05:01 \r\n");
  // 19 characters of date and time, one blank, then CR LF: 22 bytes is the shortest line, and the
  // rotation cases below count with it.
  EXPECT_EQ(ligne("%s", "").size(), 22u);
  // 2.25 is exact in binary, so one decimal is a true tie and rounds to the even digit, 2.2.
  EXPECT_EQ(ligne("session %016llx: %zu octets, %.1f%%", 0xabcULL, static_cast<std::size_t>(12), 2.25),
            "2026-03-07 09:05:01 session 0000000000000abc: 12 octets, 2.2%\r\n");
  // Only the first physical line carries the stamp.
  EXPECT_EQ(ligne("a\nb"), "2026-03-07 09:05:01 a\nb\r\n");
  // A 32-bit Windows-style value passed the documented way.
  const std::uint32_t code = 0x80070005u;
  // %lx reads an unsigned long, whose width differs between platforms; without the cast a 32-bit
  // argument might not match it.
  EXPECT_EQ(ligne("(%08lx)", static_cast<unsigned long>(code)), "2026-03-07 09:05:01 (80070005)\r\n");
}

TEST(LigneDuJournal, NoLengthLimit) {
  const std::string grand(100000, 'x');
  EXPECT_EQ(ligne("%s", grand.c_str()).size(), 20 + grand.size() + 2);
}

// A file system that scripts every answer and records every call.
struct AccesFactice {
  // The id tells the handles apart: 0 is a refused open, 1 the append handle, 2 the rotation
  // handle. taille relies on this to answer differently for the second look.
  struct Fichier {
    int id = 0;
    explicit operator bool() const { return id != 0; }
  };
  using Poignee = Fichier;

  // Opens past the end of this list succeed, so an empty list means no failure at all.
  std::vector<int> echecsOuverture;  // per open: 0 ok, 1 sharing violation, 2 other error
  std::size_t ouvertures = 0, pauses = 0;
  bool dernierEstPartage = false;
  std::uint64_t tailleFichier = 0;
  std::optional<std::uint64_t> tailleSousPoignee;  // what the second look sees
  bool rotationRefusee = false;
  int renommages = 0;
  std::string ecrit;
  std::vector<std::string> trace;

  // Consumes one scripted answer per call. The sharing flag is overwritten each time, so
  // echecParPartage speaks of the latest open only.
  Fichier ouvrirEnAjout() {
    const int r = ouvertures < echecsOuverture.size() ? echecsOuverture[ouvertures] : 0;
    ++ouvertures;
    dernierEstPartage = r == 1;
    trace.push_back(r == 0 ? "ouvrir" : "refus");
    return Fichier{r == 0 ? 1 : 0};
  }
  bool echecParPartage() const { return dernierEstPartage; }
  void patienter() { ++pauses; }
  bool taille(Fichier& f, std::uint64_t& out) {
    // Without tailleSousPoignee both looks see the same size; with it, the rotation handle sees
    // the file as another process left it.
    out = (f.id == 2 && tailleSousPoignee) ? *tailleSousPoignee : tailleFichier;
    return true;
  }
  void ecrire(Fichier&, const char* p, std::size_t n) { ecrit.append(p, n); trace.push_back("ecrire"); }
  void fermer(Fichier&) { trace.push_back("fermer"); }
  Poignee ouvrirPourRotation() {
    trace.push_back("rotation");
    return Poignee{rotationRefusee ? 0 : 2};
  }
  void renommerEnPrecedent(Poignee&) {
    ++renommages;
    // The log starts again from nothing after the rename. ecrit is kept, as it collects what was
    // appended during the test and not the file's content.
    tailleFichier = 0;
    trace.push_back("renommer");
  }
};

TEST(OuvertureEnAjout, RetriesOnlySharingViolations) {
  struct Cas {
    std::vector<int> echecs;
    bool ouvert;
    std::size_t ouvertures, pauses;
  };
  // Parentheses give 19 and 20 elements of value 1; braces would make a two-element list.
  const std::vector<int> dixNeuf(19, 1), vingt(20, 1);
  const Cas cas[] = {
      {{}, true, 1, 0},
      {{1, 1, 0}, true, 3, 2},
      {dixNeuf, true, 20, 19},  // the 20th try succeeds
      {vingt, false, 20, 19},   // never a 21st try
      {{2}, false, 1, 0},       // any other error gives up at once
      {{1, 2}, false, 2, 1},
  };
  for (const auto& c : cas) {
    AccesFactice a;
    a.echecsOuverture = c.echecs;
    const bool ouvert = static_cast<bool>(journal_agent::ouvrirAjout(a));
    EXPECT_EQ(ouvert, c.ouvert);
    EXPECT_EQ(a.ouvertures, c.ouvertures);
    // A pause comes between two tries and not after the last: 20 refusals give 19 pauses, and {1,
    // 2} gives one before the other error ends it.
    EXPECT_EQ(a.pauses, c.pauses);
  }
}

TEST(RotationDuJournal, LimitIsSizePlusLine) {
  struct Cas {
    std::uint64_t taille;
    std::size_t longueur;
    int renommages;
  };
  // Rotation needs a non-empty file and size plus line above 5,242,880. 5242858 + 22 lands on the
  // limit and stays, while 1 + 5242880 is one byte past it.
  const Cas cas[] = {
      {5242858, 22, 0},    // exactly 5,242,880: stays
      {5242858, 23, 1},    // one byte more: rotates
      {0, 6000000, 0},     // an empty file never rotates, whatever the line
      {1, 5242880, 1},
      {5242880, 22, 1},
  };
  for (const auto& c : cas) {
    AccesFactice a;
    a.tailleFichier = c.taille;
    journal_agent::ecrireLigne(a, std::string(c.longueur, 'l'));
    EXPECT_EQ(a.renommages, c.renommages) << c.taille << "+" << c.longueur;
    // Rotated or not, the line is written once and unchanged; ecrireLigne adds no ending of its
    // own.
    EXPECT_EQ(a.ecrit.size(), c.longueur);
  }
}

TEST(RotationDuJournal, SecondLookAndRefusalsKeepTheLine) {
  {  // another process rotated between the two looks: no second rotation
    AccesFactice a;
    a.tailleFichier = 5242870;
    // The first look gives 5242870 + 30 = 5242900, over the limit; the second gives 40 + 30 = 70,
    // so renaming now would push out the generation just saved.
    a.tailleSousPoignee = 40;
    journal_agent::ecrireLigne(a, std::string(30, 'l'));
    EXPECT_EQ(a.renommages, 0);
    EXPECT_EQ(a.ecrit.size(), 30u);
  }
  {  // rotation handle refused (file held open elsewhere): appended anyway
    AccesFactice a;
    a.tailleFichier = 5242870;
    a.rotationRefusee = true;
    journal_agent::ecrireLigne(a, std::string(30, 'l'));
    EXPECT_EQ(a.renommages, 0);
    EXPECT_EQ(a.ecrit.size(), 30u);
    // The append handle is closed before the rotation handle is asked for, and a new append open
    // follows even when rotation was refused.
    const std::vector<std::string> attendu{"ouvrir", "fermer", "rotation", "ouvrir", "ecrire", "fermer"};
    EXPECT_EQ(a.trace, attendu);
  }
  {  // the reopen after rotation fails: the line is lost, nothing written
    AccesFactice a;
    a.tailleFichier = 5242870;
    // The first open succeeds and the one after the rename fails with a non-sharing error, so no
    // retry can save the line.
    a.echecsOuverture = {0, 2};
    journal_agent::ecrireLigne(a, std::string(30, 'l'));
    EXPECT_EQ(a.renommages, 1);
    EXPECT_TRUE(a.ecrit.empty());
  }
  {  // open refused: nothing else happens
    AccesFactice a;
    a.echecsOuverture = {2};
    journal_agent::ecrireLigne(a, "x");
    EXPECT_EQ(a.trace, std::vector<std::string>{"refus"});
  }
}

// --- The real log, in the test binary's own ProgramData folder. ---

class JournalReel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // Errors are ignored because the files may not exist yet. The folder itself stays: it is made
    // once per process, and later lines would be dropped without it.
    std::filesystem::remove(cheminJournalAgent(), ec);
    std::filesystem::remove(cheminJournalAgentPrecedent(), ec);
  }
  static std::string contenu() { return test::lireFichier(cheminJournalAgent()); }
  static std::string precedent() { return test::lireFichier(cheminJournalAgentPrecedent()); }
};

TEST_F(JournalReel, PathsFollowProgramData) {
  const auto programData = test::lireEnvironnement("ProgramData");
  ASSERT_TRUE(programData);
  EXPECT_EQ(cheminJournalAgent(), std::filesystem::path(*programData) / "Orvane" / "agent.log");
  EXPECT_EQ(cheminJournalAgentPrecedent().string(), cheminJournalAgent().string() + ".1");
  EXPECT_TRUE(std::filesystem::is_directory(cheminJournalAgent().parent_path()));
}

TEST_F(JournalReel, AppendsStampedLines) {
  agentLog("%s", "");
  agentLog("directory: annonce sous %s", "ABCD-EFGH");
  const std::string c = contenu();
  const std::regex forme(
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \r\n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} directory: annonce sous ABCD-EFGH\r\n");
  // The match covers the whole content, so a stray byte or a third line would fail it too.
  EXPECT_TRUE(std::regex_match(c, forme)) << c;
  EXPECT_EQ(c.substr(0, 22).size(), 22u);
}

TEST_F(JournalReel, RotatesAtTheExactBoundary) {
  test::ecrireFichier(cheminJournalAgent(), std::string(5242858, 'a'));
  agentLog("%s", "");  // 22 bytes: exactly at the limit
  EXPECT_EQ(contenu().size(), 5242880u);
  EXPECT_FALSE(std::filesystem::exists(cheminJournalAgentPrecedent()));

  // An older generation already in place makes this rotation prove replacement, not just a rename
  // to a free name.
  test::ecrireFichier(cheminJournalAgentPrecedent(), "older generation");
  agentLog("x");  // one byte over
  EXPECT_EQ(precedent().size(), 5242880u);  // the old content replaced the older .1
  EXPECT_EQ(precedent().substr(0, 5242858), std::string(5242858, 'a'));
  EXPECT_EQ(contenu().size(), 23u);
  // Skips the 20 bytes of the stamp, whose value depends on the clock.
  EXPECT_EQ(contenu().substr(20), "x\r\n");
}

TEST_F(JournalReel, HugeLineIntoEmptyFileIsNotRotated) {
  // The line alone exceeds the limit; rotating first would only set an empty file aside.
  const std::string grand(5 * 1024 * 1024 + 10, 'g');
  agentLog("%s", grand.c_str());
  EXPECT_EQ(contenu().size(), 20 + grand.size() + 2);
  EXPECT_FALSE(std::filesystem::exists(cheminJournalAgentPrecedent()));
}

TEST_F(JournalReel, ThreadsNeverTearLines) {
  constexpr int kFils = 8, kLignes = 200;
  std::vector<std::thread> fils;
  for (int f = 0; f < kFils; ++f)
    fils.emplace_back([f] {
      // f is captured by value because the loop changes it while the threads run. The 1,600 short
      // lines stay far below the limit, so no rotation splits them over two files.
      for (int i = 0; i < kLignes; ++i) agentLog("fil %d ligne %d %s", f, i, "................");
    });
  for (auto& t : fils) t.join();
  const std::string c = contenu();
  std::set<std::pair<int, int>> vues;
  std::size_t debut = 0;
  const std::regex forme("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} fil (\\d+) ligne (\\d+) \\.{16}");
  while (debut < c.size()) {
    const auto fin = c.find("\r\n", debut);
    ASSERT_NE(fin, std::string::npos);
    std::smatch m;
    const std::string l = c.substr(debut, fin - debut);
    ASSERT_TRUE(std::regex_match(l, m, forme)) << l;
    // A repeated pair fails here, and the final count of 1,600 then shows that none is missing.
    EXPECT_TRUE(vues.insert({std::stoi(m[1]), std::stoi(m[2])}).second);
    debut = fin + 2;
  }
  EXPECT_EQ(vues.size(), static_cast<std::size_t>(kFils * kLignes));
}

}  // namespace

namespace {

// The path is computed once per process, so each situation runs in a child.
ORVANE_ENFANT(chemin_sans_programdata) {
  // The variable must go before the first call for the path, since that call settles it for the
  // life of the process.
  test::ecrireEnvironnement("ProgramData", std::nullopt);
  test::ecrireFichier(args[0], cheminJournalAgent().string());
  return 0;
}

ORVANE_ENFANT(dossier_retire_en_route) {
  agentLog("avant");
  std::error_code ec;
  std::filesystem::remove_all(cheminJournalAgent().parent_path(), ec);
  agentLog("apres");  // dropped: the folder is made only once per process
  // Exit code 1 means the second line brought the folder back.
  return std::filesystem::exists(cheminJournalAgent().parent_path()) ? 1 : 0;
}

TEST(JournalEnfant, FallsBackToTheTemporaryFolder) {
  test::DossierTemporaire d;
  const auto sortie = d / "chemin.txt";
  test::Enfant e("chemin_sans_programdata", {sortie.string()});
  ASSERT_EQ(e.attendre(), 0);
  // The child's path comes back through a file, as its memory is not shared with the test.
  const std::filesystem::path chemin = test::lireFichier(sortie);
  EXPECT_EQ(chemin.filename(), "agent.log");
  EXPECT_EQ(chemin.parent_path().filename(), "Orvane");
  // The temporary folder is the system's: the same one the test process sees.
  auto temp = std::filesystem::temp_directory_path().string();
  while (!temp.empty() && (temp.back() == '/' || temp.back() == '\\')) temp.pop_back();
  // temp has lost its trailing separators because parent_path returns none.
  EXPECT_EQ(chemin.parent_path().parent_path().string(), temp);
}

TEST(JournalEnfant, FolderRemovedWhileRunningDropsLaterLines) {
  test::DossierTemporaire d;
  // The child gets a ProgramData of its own, so the folder it deletes is not the one the other
  // tests log to.
  test::Enfant e("dossier_retire_en_route", {}, {{"ProgramData", d.chemin().string()}});
  EXPECT_EQ(e.attendre(), 0);
  EXPECT_FALSE(std::filesystem::exists(d / "Orvane"));
}

}  // namespace

namespace {

TEST(JournalAgent, OutsideTextIsEscapedForOneLine) {
  struct Cas {
    std::string brut, echappe;
  };
  // Control bytes and 0x7f become \x and two hex digits, a backslash is doubled, and UTF-8 bytes
  // pass unchanged. A raw CR LF would otherwise begin a second physical line without a stamp.
  const Cas cas[] = {
      {"", ""},
      {"texte ordinaire", "texte ordinaire"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {std::string("nul\0fin", 7), "nul\\x00fin"},
      {"\t\x1f\x7f", "\\x09\\x1f\\x7f"},
      {"deja \\x0d", "deja \\\\x0d"},  // a literal escape cannot pass for one
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94"},
  };
  for (const Cas& c : cas) EXPECT_EQ(journal_agent::echapperPourJournal(c.brut), c.echappe) << c.echappe;
}

}  // namespace

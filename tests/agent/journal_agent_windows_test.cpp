// The share-mode rules between processes exist only on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include "agent/journal_agent.h"
#include "support.h"

namespace {

std::string contenu(const std::filesystem::path& p) { return test::lireFichier(p); }

std::size_t compterLignes(const std::string& c) {
  std::size_t n = 0;
  for (std::size_t i = 0; (i = c.find("\r\n", i)) != std::string::npos; i += 2) ++n;
  return n;
}

// A child that waits for the parent's start signal, then logs one line.
ORVANE_ENFANT(ligne_au_signal) {
  HANDLE depart = OpenEventW(SYNCHRONIZE, FALSE, std::wstring(args[0].begin(), args[0].end()).c_str());
  if (!depart) return 3;
  WaitForSingleObject(depart, 10000);
  agentLog("enfant %s %s", args[1].c_str(), std::string(100, 'e').c_str());
  CloseHandle(depart);
  return 0;
}

class JournalWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove(cheminJournalAgent(), ec);
    std::filesystem::remove(cheminJournalAgentPrecedent(), ec);
  }
};

TEST_F(JournalWindows, TwoProcessesCrossingTheLimitRotateOnce) {
  for (int tour = 0; tour < 5; ++tour) {
    std::error_code ec;
    std::filesystem::remove(cheminJournalAgentPrecedent(), ec);
    const std::string ancien(5242870, 'a');
    test::ecrireFichier(cheminJournalAgent(), ancien);
    const std::string nomEvenement = "OrvaneTestDepart-" + std::to_string(GetCurrentProcessId()) +
                                     "-" + std::to_string(tour);
    HANDLE depart = CreateEventW(nullptr, TRUE, FALSE,
                                 std::wstring(nomEvenement.begin(), nomEvenement.end()).c_str());
    ASSERT_NE(depart, nullptr);
    test::Enfant a("ligne_au_signal", {nomEvenement, "A"});
    test::Enfant b("ligne_au_signal", {nomEvenement, "B"});
    ASSERT_TRUE(a.lance() && b.lance());
    Sleep(300);  // let both children reach their wait; the race itself is unsynchronised
    SetEvent(depart);
    EXPECT_EQ(a.attendre(), 0);
    EXPECT_EQ(b.attendre(), 0);
    CloseHandle(depart);

    // At most one rotation (none when each child's rotation met the other's
    // append handle): the two generations together hold the old content once,
    // whole and first, then each child's line once. A second rotation would
    // have pushed the old content out of agent.log.1.
    const std::string tout =
        contenu(cheminJournalAgentPrecedent()) + contenu(cheminJournalAgent());
    ASSERT_GE(tout.size(), ancien.size()) << "tour " << tour;
    EXPECT_TRUE(tout.compare(0, ancien.size(), ancien) == 0) << "tour " << tour;
    const std::string suite = tout.substr(ancien.size());
    EXPECT_EQ(compterLignes(suite), 2u) << "tour " << tour << ": " << suite.size();
    EXPECT_NE(suite.find("enfant A"), std::string::npos);
    EXPECT_NE(suite.find("enfant B"), std::string::npos);
  }
}

// A child that holds the log open the way a log viewer does (read and
// write sharing, no delete) until the parent lets it go.
ORVANE_ENFANT(tenir_le_journal) {
  auto nom = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
  HANDLE pret = OpenEventW(EVENT_MODIFY_STATE, FALSE, nom(args[0]).c_str());
  HANDLE fin = OpenEventW(SYNCHRONIZE, FALSE, nom(args[1]).c_str());
  if (!pret || !fin) return 3;
  HANDLE lecteur = CreateFileW(cheminJournalAgent().c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lecteur == INVALID_HANDLE_VALUE) return 4;
  SetEvent(pret);
  WaitForSingleObject(fin, 30000);
  CloseHandle(lecteur);
  return 0;
}

TEST_F(JournalWindows, RotationSkippedWhileAnotherProcessHoldsTheLog) {
  test::ecrireFichier(cheminJournalAgent(), std::string(5242870, 'a'));
  const std::string suffixe = std::to_string(GetCurrentProcessId());
  const std::string nomPret = "OrvaneTestPret-" + suffixe, nomFin = "OrvaneTestFin-" + suffixe;
  HANDLE pret = CreateEventW(nullptr, TRUE, FALSE, std::wstring(nomPret.begin(), nomPret.end()).c_str());
  HANDLE fin = CreateEventW(nullptr, TRUE, FALSE, std::wstring(nomFin.begin(), nomFin.end()).c_str());
  ASSERT_TRUE(pret && fin);
  test::Enfant lecteur("tenir_le_journal", {nomPret, nomFin});
  ASSERT_TRUE(lecteur.lance());
  ASSERT_EQ(WaitForSingleObject(pret, 30000), WAIT_OBJECT_0);

  agentLog("gardee %s", "malgre tout");
  EXPECT_FALSE(std::filesystem::exists(cheminJournalAgentPrecedent()));
  SetEvent(fin);
  EXPECT_EQ(lecteur.attendre(), 0);
  const std::string c = contenu(cheminJournalAgent());
  EXPECT_GT(c.size(), 5242880u);
  EXPECT_NE(c.find("gardee malgre tout\r\n"), std::string::npos);

  agentLog("plus tard");  // the next line rotates
  EXPECT_TRUE(std::filesystem::exists(cheminJournalAgentPrecedent()));
  EXPECT_EQ(compterLignes(contenu(cheminJournalAgent())), 1u);
  CloseHandle(pret);
  CloseHandle(fin);
}

TEST_F(JournalWindows, RetriesWhileAnotherProcessRotates) {
  // A handle with delete access, as a rotation holds it, makes appends fail
  // with a sharing violation; once it goes within the retries the line lands.
  test::ecrireFichier(cheminJournalAgent(), "debut\r\n");
  HANDLE rotation = CreateFileW(cheminJournalAgent().c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(rotation, INVALID_HANDLE_VALUE);
  agentLog("perdue");  // 20 tries over ~20 ms while the handle stays: dropped
  CloseHandle(rotation);
  EXPECT_EQ(contenu(cheminJournalAgent()), "debut\r\n");
  agentLog("arrivee");
  EXPECT_NE(contenu(cheminJournalAgent()).find("arrivee\r\n"), std::string::npos);
}

}  // namespace

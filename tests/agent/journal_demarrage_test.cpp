/*
 * Feeds hand-built log tails to the code that tells how the previous agent ended, and compares its
 * verdict and the age of the agent's last line. Lines are made with a and the service helpers,
 * clock values with t on the same day, and juger passes both on with the time since Windows
 * started. Further tests take the lower steps apart: recognising service lines, counting days, and
 * reading a bounded window over agent.log and agent.log.1. The last test joins the halves by
 * giving juger a window read from disk.
 */
#include "agent/journal_demarrage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/textes_service.h"
#include "support.h"

namespace {

using journal_demarrage::Bilan;
using journal_demarrage::Verdict;

// 2026-03-01 00:00:00 counted as UTC (from Python's calendar.timegm).
constexpr std::int64_t kJour = 1772323200;

// One log line of 2026-03-01 at hh:mm:ss, as agentLog writes it.
std::string a(int h, int m, int s, const std::string& message) {
  // The fields are not checked, which lets a case write second 60. The 20 characters of the stamp
  // and the final null fit with room to spare.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-03-01 %02d:%02d:%02d ", h, m, s);
  return stamp + message + "\r\n";
}
// On the same scale as the stamps, so an age is a plain difference: t(12, 0, 0) less a line of
// 11:50:00 is 600.
std::int64_t t(int h, int m, int s) { return kJour + h * 3600 + m * 60 + s; }

// The service's own lines, from the texts the service itself uses.
std::string ouvrierArrete(const char* cause, bool impose) {
  // The manner is formatted first, then set into the worker line after the cause. Taking both from
  // textes_service means a change of wording there reaches these cases without an edit here.
  char maniere[32];
  if (impose)
    std::snprintf(maniere, sizeof maniere, textes_service::kFormatManiereImposee, 3ul);
  else
    std::snprintf(maniere, sizeof maniere, "%s", textes_service::kManiereDemande);
  char l[128];
  std::snprintf(l, sizeof l, textes_service::kFormatOuvrierArrete, cause, maniere);
  return l;
}
// The event number picks the words and is also printed. In the cases below 6 and 11 count as the
// end of a session, while 7, a lock, does not.
std::string session(unsigned long evenement, unsigned long numero = 2) {
  char l[128];
  std::snprintf(l, sizeof l, textes_service::kFormatSession,
                textes_service::motsEvenementSession(evenement), numero, evenement);
  return l;
}
std::string sortiSeul() {
  char l[96];
  std::snprintf(l, sizeof l, textes_service::kFormatOuvrierSorti, 3221225477ul);
  return l;
}

const std::string kBanniere = textes_service::kBanniereArret;
// An ordinary agent line. Standing last among the agent's lines, with no telling service line
// after it, it leads to agentSeul.
const std::string kAgent = "session 00000000000000a1: fermee, pause trop longue";
// A service line, so it is no trace of an earlier agent: a log holding nothing else reads as a
// first start.
const std::string kDemarre = "service: === demarre ===";

// depuisLeDebut says whether the text starts where the history starts. When false, the beginning
// up to the first line end is treated as a fragment and dropped.
Bilan juger(const std::string& texte, bool depuisLeDebut, std::int64_t maintenant,
            std::int64_t depuisDemarrage) {
  return journal_demarrage::constat(texte.data(), texte.size(), depuisLeDebut, maintenant,
                                    depuisDemarrage);
}

struct Cas {
  const char* nom;
  std::string texte;
  bool depuisLeDebut;
  std::int64_t maintenant;
  // Seconds Windows has been up. Fewer than the age means that it started after the agent's last
  // line: 599 against 600 is a restart, 600 against 600 is not.
  std::int64_t depuisDemarrage;
  Verdict verdict;
  // Seconds from the agent's last line to maintenant, or -1 when no such line can be dated.
  // Service lines do not move it: an agent line at 11:00:00 and a worker stop at 11:00:05 give 600
  // at 11:10:00.
  std::int64_t age;
};

// Up a day unless the case says otherwise.
constexpr std::int64_t kLongtemps = 86400;

TEST(JournalDemarrage, VerdictsOnRealTails) {
  using journal_demarrage::Cause;
  // The causes come from the code under test, so the lines built with them follow its wording.
  const std::string causeSession = journal_demarrage::texteCause(Cause::sessionChangee);
  const std::string causeService = journal_demarrage::texteCause(Cause::serviceArrete);
  const std::string causeSysteme = journal_demarrage::texteCause(Cause::systemeArrete);
  // The rows fix an order of precedence. A stop announced by the service, for Windows or for
  // itself, wins even over a restart; then comes the restart, which outranks the agent's own
  // banner, a session close and a sleep. A session close followed by a sleep is a fast start-up,
  // but a sleep before the close leaves a plain session close, and a sleep alone proves nothing.
  // With no agent line the answer is premierDemarrage if the text is complete and inconnu if it
  // was cut. A bad stamp or one from the future also gives inconnu.
  const std::vector<Cas> cas = {
      {"no history", "", true, t(12, 0, 0), kLongtemps, Verdict::premierDemarrage, -1},
      {"empty window cut inside a line", "", false, t(12, 0, 0), kLongtemps, Verdict::inconnu, -1},
      {"only service lines",
       a(9, 0, 0, kDemarre) + a(9, 0, 1, textes_service::kWindowsSArrete), true, t(12, 0, 0),
       kLongtemps, Verdict::premierDemarrage, -1},
      {"only service lines, window cut",
       "rrete\r\n" + a(9, 0, 0, kDemarre) + a(9, 0, 1, kDemarre), false, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"cut window without any line end", "2026-03-01 09:00:00 agent: x", false, t(12, 0, 0),
       kLongtemps, Verdict::inconnu, -1},
      {"stop banner", a(11, 0, 0, kAgent) + a(11, 50, 0, kBanniere), true, t(12, 0, 0), kLongtemps,
       Verdict::arretAnnonce, 600},
      {"stop banner then Windows restarted",
       a(11, 50, 0, kBanniere) + a(11, 50, 1, "service: === arrete ==="), true, t(12, 0, 0), 599,
       Verdict::windowsRedemarre, 600},
      {"Windows up exactly as long as the age has not restarted", a(11, 50, 0, kBanniere), true,
       t(12, 0, 0), 600, Verdict::arretAnnonce, 600},
      {"stop banner with more after it", a(11, 50, 0, kBanniere + " (2)"), true, t(12, 0, 0),
       kLongtemps, Verdict::agentSeul, 600},
      {"worker stopped for a session change",
       a(11, 0, 0, kAgent) + a(11, 0, 5, ouvrierArrete(causeSession.c_str(), false)), true,
       t(11, 10, 0), kLongtemps, Verdict::sessionWindowsFermee, 600},
      {"session change then sleep: fast start-up",
       a(11, 0, 0, kAgent) + a(11, 0, 5, ouvrierArrete(causeSession.c_str(), false)) +
           a(11, 0, 9, textes_service::kMiseEnVeille),
       true, t(11, 10, 0), kLongtemps, Verdict::arretEnDemarrageRapide, 600},
      {"sleep before the close is no fast start-up",
       a(11, 0, 0, kAgent) + a(11, 0, 2, textes_service::kMiseEnVeille) +
           a(11, 0, 5, ouvrierArrete(causeSession.c_str(), false)),
       true, t(11, 10, 0), kLongtemps, Verdict::sessionWindowsFermee, 600},
      {"sleep alone", a(11, 0, 0, kAgent) + a(11, 0, 2, textes_service::kMiseEnVeille), true,
       t(11, 10, 0), kLongtemps, Verdict::agentSeul, 600},
      {"sleep alone, Windows restarted since",
       a(11, 0, 0, kAgent) + a(11, 0, 2, textes_service::kMiseEnVeille), true, t(11, 10, 0), 60,
       Verdict::windowsRedemarre, 600},
      {"close then restart: the restart test comes first",
       a(11, 0, 0, kAgent) + a(11, 0, 5, ouvrierArrete(causeSession.c_str(), false)) +
           a(11, 0, 9, textes_service::kMiseEnVeille),
       true, t(11, 10, 0), 60, Verdict::windowsRedemarre, 600},
      {"worker stopped because Windows stops, forced",
       a(11, 0, 0, kAgent) + a(11, 0, 5, ouvrierArrete(causeSysteme.c_str(), true)), true,
       t(11, 10, 0), 30, Verdict::arretAnnonce, 600},
      {"worker stopped because Windows stops, on request",
       a(11, 0, 0, kAgent) + a(11, 0, 5, ouvrierArrete(causeSysteme.c_str(), false)), true,
       t(11, 10, 0), kLongtemps, Verdict::arretAnnonce, 600},
      {"worker stopped with the service",
       a(11, 0, 0, kAgent) + a(11, 0, 5, ouvrierArrete(causeService.c_str(), false)) +
           a(11, 0, 6, "service: === arrete ==="),
       true, t(11, 10, 0), 30, Verdict::arretAnnonce, 600},
      {"Windows announces its shutdown",
       a(11, 0, 0, kAgent) + a(11, 0, 1, textes_service::kWindowsSArrete), true, t(11, 10, 0), 30,
       Verdict::arretAnnonce, 600},
      {"announce outranks a close and a sleep",
       a(11, 0, 0, kAgent) + a(11, 0, 1, session(6)) + a(11, 0, 2, textes_service::kMiseEnVeille) +
           a(11, 0, 3, textes_service::kWindowsSArrete),
       true, t(11, 10, 0), kLongtemps, Verdict::arretAnnonce, 600},
      {"worker had ended by itself", a(11, 0, 0, kAgent) + a(11, 0, 4, sortiSeul()), true,
       t(11, 10, 0), kLongtemps, Verdict::agentSeul, 600},
      {"worker had ended by itself, Windows restarted",
       a(11, 0, 0, kAgent) + a(11, 0, 4, sortiSeul()), true, t(11, 10, 0), 599,
       Verdict::windowsRedemarre, 600},
      {"session logged off", a(11, 0, 0, kAgent) + a(11, 0, 4, session(6)), true, t(11, 10, 0),
       kLongtemps, Verdict::sessionWindowsFermee, 600},
      {"session ended", a(11, 0, 0, kAgent) + a(11, 0, 4, session(11)), true, t(11, 10, 0),
       kLongtemps, Verdict::sessionWindowsFermee, 600},
      {"session locked closes nothing", a(11, 0, 0, kAgent) + a(11, 0, 4, session(7)), true,
       t(11, 10, 0), kLongtemps, Verdict::agentSeul, 600},
      {"session logged off then sleep",
       a(11, 0, 0, kAgent) + a(11, 0, 4, session(6)) + a(11, 0, 5, textes_service::kMiseEnVeille),
       true, t(11, 10, 0), kLongtemps, Verdict::arretEnDemarrageRapide, 600},
      {"worker-stop line without its comma marks nothing",
       a(11, 0, 0, kAgent) +
           a(11, 0, 4, std::string(textes_service::kOuvrierArrete) + causeSysteme),
       true, t(11, 10, 0), kLongtemps, Verdict::agentSeul, 600},
      {"an unstamped service text is the agent's last line",
       a(11, 0, 0, kAgent) + std::string(textes_service::kWindowsSArrete) + "\r\n", true,
       t(11, 10, 0), kLongtemps, Verdict::inconnu, -1},
      {"second 60 is a valid stamp", a(11, 59, 60, kAgent), true, t(12, 10, 0), kLongtemps,
       Verdict::agentSeul, 600},
      {"month 13", "2026-13-01 11:00:00 " + kAgent + "\r\n", true, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"hour 24", "2026-03-01 24:00:00 " + kAgent + "\r\n", true, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"minute 60", "2026-03-01 11:60:00 " + kAgent + "\r\n", true, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"day 0", "2026-03-00 11:00:00 " + kAgent + "\r\n", true, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"a letter in a digit place", "2026-03-01 1l:00:00 " + kAgent + "\r\n", true, t(12, 0, 0),
       kLongtemps, Verdict::inconnu, -1},
      {"stamp without its trailing blank", "2026-03-01 11:00:00" + kAgent + "\r\n", true,
       t(12, 0, 0), kLongtemps, Verdict::inconnu, -1},
      {"a line shorter than a stamp", "2026-03-01 11:00\r\n", true, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"lone CR and empty lines are ignored, LF ends are read",
       a(11, 0, 0, kBanniere) + "\r\n\n\r\n" + "2026-03-01 11:00:01 " + kDemarre + "\n\r\n", true,
       t(11, 10, 0), kLongtemps, Verdict::arretAnnonce, 600},
      {"last line still being written, without its end",
       a(11, 0, 0, kAgent) + "2026-03-01 11:00:30 " + kBanniere, true, t(11, 10, 0), kLongtemps,
       Verdict::arretAnnonce, 570},
      {"clock set back an hour", a(13, 0, 0, kBanniere), true, t(12, 0, 0), kLongtemps,
       Verdict::inconnu, -1},
      {"a line from this very second", a(12, 0, 0, kBanniere), true, t(12, 0, 0), kLongtemps,
       Verdict::arretAnnonce, 0},
      {"window cut inside the banner: the fragment is dropped",
       "rc-agent arret ===\r\n" + a(11, 0, 0, kAgent) + a(11, 0, 1, sortiSeul()), false,
       t(11, 10, 0), kLongtemps, Verdict::agentSeul, 600},
      {"window cut inside a line that looked whole",
       a(11, 0, 0, kBanniere) + a(11, 0, 5, kDemarre), false, t(11, 10, 0), kLongtemps,
       Verdict::inconnu, -1},
  };
  for (const Cas& c : cas) {
    const Bilan b = juger(c.texte, c.depuisLeDebut, c.maintenant, c.depuisDemarrage);
    EXPECT_EQ(b.verdict, c.verdict) << c.nom;
    // Checked apart from the verdict, since several rows share a verdict but date it from another
    // line, such as 570 for the unfinished last line stamped 11:00:30.
    EXPECT_EQ(b.age, c.age) << c.nom;
  }
}

TEST(JournalDemarrage, ServiceTextsAreRecognisedByPrefix) {
  using journal_demarrage::Cause;
  using journal_demarrage::detail::Ligne;
  // Ligne is built from a pointer and a length, so the string must outlive the call. The
  // temporaries passed below last until the end of the expression that uses them.
  auto ligne = [](const std::string& s) { return Ligne{s.data(), s.size()}; };
  // The cause is spelled out here instead of coming from texteCause, so this line also pins the
  // wording itself.
  const std::string systeme = ouvrierArrete("systeme arrete", true);
  EXPECT_TRUE(journal_demarrage::detail::arretPour(ligne(systeme), Cause::systemeArrete));
  EXPECT_FALSE(journal_demarrage::detail::arretPour(ligne(systeme), Cause::serviceArrete));
  // A value outside the enumeration matches no line, even a genuine worker stop.
  EXPECT_FALSE(journal_demarrage::detail::arretPour(ligne(systeme), static_cast<Cause>(7)));
  // The dash must be the em dash, not a hyphen.
  EXPECT_FALSE(journal_demarrage::detail::arretPour(
      ligne("service: ouvrier arrete - systeme arrete, demande"), Cause::systemeArrete));
  EXPECT_TRUE(journal_demarrage::detail::sessionFermee(ligne(session(6))));
  EXPECT_TRUE(journal_demarrage::detail::sessionFermee(ligne(session(11))));
  // The words alone are not enough: the line must have the form that the service gives a session
  // event.
  EXPECT_FALSE(journal_demarrage::detail::sessionFermee(ligne("service: session fermee")));
  EXPECT_FALSE(journal_demarrage::detail::sessionFermee(ligne(session(8))));
  // A verdict outside the enumeration still yields printable text, the same as for inconnu.
  EXPECT_EQ(std::string(journal_demarrage::texteVerdict(static_cast<Verdict>(9))), "inconnu");
  EXPECT_EQ(std::string(journal_demarrage::texteVerdict(Verdict::agentSeul)), "l'agent seul");
}

TEST(JournalDemarrage, DayCountAroundLeapDaysAndBefore1970) {
  struct Jour {
    std::int64_t an;
    unsigned mois, jour;
    std::int64_t attendu;  // days since 1970-01-01, from Python's calendar.timegm / 86400
  };
  // Neighbouring rows show where a leap day exists: 1900-02-28 and 1900-03-01 are one day apart,
  // whereas 2000-02-29 has a number of its own. Year 0 counts as a leap year, with 0000-02-29 just
  // before 0000-03-01. From there to 0001-01-01 is 306 days, hence -719468 and -719162.
  const Jour jours[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},     {1972, 2, 29, 789},
      {1972, 3, 1, 790},      {1900, 2, 28, -25509},  {1900, 3, 1, -25508},
      {2000, 2, 29, 11016},   {2000, 3, 1, 11017},    {1600, 2, 29, -135081},
      {1, 1, 1, -719162},     {9999, 12, 31, 2932896}, {0, 3, 1, -719468},
      {0, 2, 29, -719469},    {2100, 3, 1, 47541},
  };
  for (const Jour& j : jours)
    EXPECT_EQ(journal_demarrage::detail::joursDepuisCivil(j.an, j.mois, j.jour), j.attendu)
        << j.an << "-" << j.mois << "-" << j.jour;
}

class HistoriqueFichiers : public ::testing::Test {
 protected:
  // Declared before the two paths because their initialisers use it, and members are initialised
  // in declaration order.
  test::DossierTemporaire dossier;
  std::filesystem::path courant = dossier / "agent.log";
  std::filesystem::path precedent = dossier / "agent.log.1";
};

TEST_F(HistoriqueFichiers, WindowOverTheTwoGenerations) {
  struct Tailles {
    std::size_t courant, precedent;  // 0: no file
    bool depuisLeDebut;
    std::size_t dePrecedent;  // bytes taken from the end of agent.log.1
    std::size_t deCourant;    // bytes taken from the end of agent.log
  };
  // The window holds 65,536 bytes in total. agent.log is served first and agent.log.1 fills what
  // remains: 10,000 bytes leave 55,536 for the older file. depuisLeDebut stays true as long as
  // nothing was left out, so 10,000 + 55,536 is complete while 65,536 + 10 is not.
  const Tailles cas[] = {
      {0, 0, true, 0, 0},
      {65536, 0, true, 0, 65536},
      {65536, 10, false, 0, 65536},
      {70000, 20, false, 0, 65536},
      {10000, 60000, false, 55536, 10000},
      {10000, 55536, true, 55536, 10000},
      {0, 70000, false, 65536, 0},
      {300, 200, true, 200, 300},
  };
  for (const Tailles& c : cas) {
    std::error_code ec;
    // Sizes of 0 stand for absent files, so what the previous row wrote must go first.
    std::filesystem::remove(courant, ec);
    std::filesystem::remove(precedent, ec);
    // Every byte tells where it came from: its file and its position.
    std::string p, q;
    // Letters mark the older file and digits the current one, which exposes a wrong order or a
    // shifted start as well as a wrong length.
    for (std::size_t i = 0; i < c.precedent; ++i) p.push_back(static_cast<char>('a' + i % 26));
    for (std::size_t i = 0; i < c.courant; ++i) q.push_back(static_cast<char>('0' + i % 10));
    if (c.precedent) test::ecrireFichier(precedent, p);
    if (c.courant) test::ecrireFichier(courant, q);

    const auto h = journal_demarrage::lireHistorique(courant, precedent);
    // Older bytes come first, which keeps the joined text in time order. A count of 0 takes the
    // substring at the very end, which is valid and empty.
    const std::string attendu = p.substr(p.size() - c.dePrecedent) + q.substr(q.size() - c.deCourant);
    EXPECT_EQ(h.depuisLeDebut, c.depuisLeDebut) << c.courant << "/" << c.precedent;
    EXPECT_EQ(h.texte.size(), attendu.size()) << c.courant << "/" << c.precedent;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of up to 65,536 bytes.
    EXPECT_TRUE(h.texte == attendu) << c.courant << "/" << c.precedent;
  }
}

TEST_F(HistoriqueFichiers, ReadFromAnOffset) {
  test::ecrireFichier(courant, "0123456789");
  EXPECT_EQ(journal_demarrage::lireDepuis(courant, 0), "0123456789");
  EXPECT_EQ(journal_demarrage::lireDepuis(courant, 7), "789");
  EXPECT_EQ(journal_demarrage::lireDepuis(courant, 10), "");
  // An offset past the end, as when the file has been replaced by a shorter one, reads as empty
  // just like one exactly at the end. The ull suffix is needed because shifting an int by 40 is
  // undefined.
  EXPECT_EQ(journal_demarrage::lireDepuis(courant, 1ull << 40), "");
  EXPECT_EQ(journal_demarrage::lireDepuis(dossier / "absent.log", 0), "");
}

// A previous agent whose banner sits in agent.log.1 and is cut by the
// window reads as "cannot tell", not as an announced end.
TEST_F(HistoriqueFichiers, LineCutByTheWindow) {
  // A service line is 46 bytes, so the loop stops at 1,425 lines or 65,550 bytes. agent.log then
  // fills the window by itself, and just service lines are left to judge.
  std::string service;
  while (service.size() < 65536 - 10) service += a(11, 0, 1, kDemarre);
  const std::string banniere = a(11, 0, 0, kBanniere);
  test::ecrireFichier(precedent, banniere);
  test::ecrireFichier(courant, service);
  auto h = journal_demarrage::lireHistorique(courant, precedent);
  ASSERT_FALSE(h.depuisLeDebut);
  Bilan b = juger(h.texte, h.depuisLeDebut, t(11, 10, 0), kLongtemps);
  // With the text cut, the absence of an agent line cannot be read as a first start.
  EXPECT_EQ(b.verdict, Verdict::inconnu);

  // With room for the whole banner line and its predecessor's end, it counts.
  service.resize(service.size() - a(11, 0, 1, kDemarre).size() * 2);
  // Two lines fewer make 65,458 bytes and leave 78 for the end of agent.log.1. The agent line in
  // front gives the cut a place to fall: its remainder is dropped as a fragment, and the banner
  // after it stays whole.
  test::ecrireFichier(precedent, a(10, 0, 0, kAgent) + banniere);
  test::ecrireFichier(courant, service);
  h = journal_demarrage::lireHistorique(courant, precedent);
  ASSERT_FALSE(h.depuisLeDebut);
  b = juger(h.texte, h.depuisLeDebut, t(11, 10, 0), kLongtemps);
  EXPECT_EQ(b.verdict, Verdict::arretAnnonce);
  // Counted from the banner at 11:00:00 to 11:10:00; the service lines stamped one second later do
  // not shorten it.
  EXPECT_EQ(b.age, 600);
}

}  // namespace

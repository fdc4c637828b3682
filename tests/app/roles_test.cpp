/*
 * Drives the agent's start-up through recording fakes and checks the role chosen, the exit code
 * and the exact order of the steps, then covers port settings, the start-up line and the directory
 * callbacks. A start-up test fills a Reponses and passes it to the local lancer, which runs
 * roles::lancer against two fakes that append to one shared list. Because both fakes write to the
 * same list, the order of platform calls relative to subsystem starts can be compared directly.
 * Calls that would never return throw FinDuFil instead. The RolesAnnuaire tests use real session
 * objects on a hand-advanced clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/roles.h"
#include "agent/securite_noyau.h"
#include "fake_session_entourage.h"
#include "network/ice_gather.h"
#include "support.h"

namespace {

using roles::IssueVerrou;
using roles::Role;

// What a test's platform answers, and everything the start-up asked of it or
// of the subsystems, in order, in one list.
struct FinDuFil {};

// The defaults describe a start where nothing goes wrong: lock taken, network up, stop event
// opened and owned by LocalSystem. A test changes just the answers it is about, and lancer({},
// ...) runs the plain path.
struct Reponses {
  std::uint32_t session = 7;
  std::optional<std::string> compte = std::string("S-1-5-21-1");
  roles::CreationVerrou creation{IssueVerrou::pris, 0};
  std::optional<std::string> proprietaireVerrou;
  journal_demarrage::Bilan bilan{journal_demarrage::Verdict::premierDemarrage, -1};
  bool reseau = true;
  bool arretOuvert = true;
  // Handed out through the reference parameter of ouvrirArret, and then only when arretOuvert is
  // false.
  std::uint32_t erreurArret = 2;
  std::optional<std::string> proprietaireArret = std::string(agent::compteSysteme());
  std::optional<std::uint32_t> erreurAttente;  // the wait on the stop event fails
  // Empty means the program is accepted; other text is the reason for refusal, which is expected
  // at the end of the logged line.
  std::string refusExecutable;  // what the trust judgement says of the program
};

// Each override records its name before it answers, so a step shows in the list even when its
// answer is a failure. The comma in the return statements does this: note runs first, then the
// value on its right is returned.
class SystemeEnregistre final : public roles::Systeme {
 public:
  // Both arguments are kept as references, so the answers and the list must outlive this object.
  SystemeEnregistre(const Reponses& r, std::vector<std::string>& suite) : r_(r), suite_(suite) {}
  std::uint32_t idSession() override { return note("session"), r_.session; }
  std::optional<std::string> compteDuProcessus() override { return note("compte"), r_.compte; }
  roles::CreationVerrou creerVerrou(std::uint32_t session, const std::string& compte) override {
    note("verrou " + std::to_string(session) + " " + compte);
    return r_.creation;
  }
  std::optional<std::string> proprietaireDuVerrou() override {
    return note("proprietaire verrou"), r_.proprietaireVerrou;
  }
  void lacherVerrou() override { note("lacher verrou"); }
  journal_demarrage::Bilan constat() override { return note("constat"), r_.bilan; }
  // The one call that leaves no entry, so expected sequences need not mention it. Its 42 shows up
  // in kLigneDemarrage instead.
  std::int64_t secondesDepuisDemarrage() override { return 42; }
  void journal(const std::string& ligne) override { note("log " + ligne); }
  bool demarrerReseau() override { return note("winsock"), r_.reseau; }
  bool ouvrirArret(std::uint32_t& erreur) override {
    note("ouvrir arret");
    if (!r_.arretOuvert) erreur = r_.erreurArret;
    return r_.arretOuvert;
  }
  std::optional<std::string> proprietaireArret() override {
    return note("proprietaire arret"), r_.proprietaireArret;
  }
  void fermerArret() override { note("fermer arret"); }
  bool attendreArret(std::uint32_t& erreur) override {
    note("attendre arret");
    if (r_.erreurAttente) erreur = *r_.erreurAttente;
    return !r_.erreurAttente;
  }
  std::string refusDeLExecutable() override {
    note("juger executable");
    return r_.refusExecutable;
  }
  // The caller expects no return from this call, so the fake leaves by exception after recording
  // the step. Returning normally would let the start-up run past its end.
  void dormirPourToujours() override {
    note("dormir");
    throw FinDuFil{};
  }
  void terminer() override {
    note("terminer");
    throw FinDuFil{};
  }

 private:
  void note(std::string e) { suite_.push_back(std::move(e)); }
  const Reponses& r_;
  std::vector<std::string>& suite_;
};

class EnsembleEnregistre final : public roles::Ensemble {
 public:
  explicit EnsembleEnregistre(std::vector<std::string>& suite) : suite_(suite) {}
  void poserArretDesManettes() override { suite_.push_back("arret des manettes"); }
  void demarrerAlimentation() override { suite_.push_back("alimentation"); }
  void demarrerPresence() override { suite_.push_back("presence"); }
  void reparerSon() override { suite_.push_back("son"); }
  void demarrerSurveillanceDesTaches() override { suite_.push_back("taches"); }
  void demarrerServices() override { suite_.push_back("services"); }
  void arreterSession() override { suite_.push_back("arreter session"); }
  void retirerPresence() override { suite_.push_back("retirer presence"); }

 private:
  std::vector<std::string>& suite_;
};

// The lambda owns its copy of the arguments and hands out a new copy at each call, so it can be
// called once per flag and after this function has returned.
roles::Decoupage arguments(std::vector<std::u16string> a) {
  return [a] { return std::optional(a); };
}

struct Issue {
  std::optional<int> code;  // nothing: the process went on for ever (or ended itself)
  std::vector<std::string> suite;
};

// Leaving out the third argument gives a RolesDuService whose functions are all empty, which
// stands for a program built without the service roles.
Issue lancer(const Reponses& r, const roles::Decoupage& d, const roles::RolesDuService& s = {}) {
  Issue issue;
  SystemeEnregistre systeme(r, issue.suite);
  EnsembleEnregistre ensemble(issue.suite);
  // The code is assigned only if roles::lancer returns. When dormirPourToujours or terminer
  // throws, the assignment is skipped and code stays empty, while the steps recorded so far remain
  // in the list.
  try {
    issue.code = roles::lancer(d, s, systeme, ensemble);
  } catch (const FinDuFil&) {
  }
  return issue;
}

// Keeps the log lines alone, in order, without their four-character "log " mark. Searching
// backwards from position 0 can match only at the start, so an entry with "log " further in is not
// taken.
std::vector<std::string> journalDe(const Issue& i) {
  std::vector<std::string> l;
  for (const auto& e : i.suite) {
    if (e.rfind("log ", 0) == 0) l.push_back(e.substr(4));
  }
  return l;
}

// Expected text for the default answers: 42 comes from secondesDepuisDemarrage and the last words
// from the premierDemarrage verdict. A change of product version must be carried over here.
const std::string kLigneDemarrage =
    "agent: demarrage 3.312.0 ; Windows demarre depuis 42 s ; agent precedent : premier demarrage";

// Installation wins over removal in either order on the command line, and service wins over
// worker. The near misses differ by case, a trailing space, an added value or a missing dash, and
// none of them counts. With --SERVICE and --session, only the second is recognised, hence the
// worker.
TEST(RolesChoix, PrecedenceIsByFlagAndEveryArgumentIsComparedExactly) {
  struct Cas {
    std::vector<std::u16string> args;
    Role attendu;
  };
  const Cas cas[] = {
      {{}, Role::ordinaire},
      {{u"--retirer-service", u"--installer-service"}, Role::installation},
      {{u"--installer-service", u"--retirer-service"}, Role::installation},
      {{u"--session", u"--retirer-service"}, Role::retrait},
      {{u"--session", u"x", u"--service"}, Role::service},
      {{u"a", u"b", u"--session"}, Role::ouvrier},
      {{u"--Session"}, Role::ordinaire},
      {{u"--session "}, Role::ordinaire},
      {{u"--session=1"}, Role::ordinaire},
      {{u"-session"}, Role::ordinaire},
      {{u"--SERVICE", u"--session"}, Role::ouvrier},
      {{u""}, Role::ordinaire},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(roles::choisirRole(arguments(c.args)), c.attendu)
        << testing::PrintToString(c.args.size());
  }
}

TEST(RolesChoix, ASplitThatFailsCountsAsTheFlagBeingAbsent) {
  EXPECT_EQ(roles::choisirRole([] { return std::optional<std::vector<std::u16string>>(); }),
            Role::ordinaire);
  // Each flag splits afresh: only the installation test meets the failure.
  int appels = 0;
  // Fails on the first call and succeeds afterwards. The installation check gets nothing, so that
  // flag is missed although later splits contain it; the removal check makes the second call and
  // matches. The count of 2 shows that the search stops at the first match.
  const roles::Decoupage une = [&appels]() -> std::optional<std::vector<std::u16string>> {
    if (appels++ == 0) return std::nullopt;
    return std::vector<std::u16string>{u"--installer-service", u"--retirer-service"};
  };
  EXPECT_EQ(roles::choisirRole(une), Role::retrait);
  EXPECT_EQ(appels, 2);
  // An empty function is accepted as well and must not be called, since calling an empty
  // std::function throws.
  EXPECT_EQ(roles::choisirRole(nullptr), Role::ordinaire);
}

// The whole list is compared, so an added, missing or moved step fails the test. The previous
// agent's verdict is read before the first log line is written, and the network is started before
// the banner.
TEST(RolesDemarrage, TheOrdinaryAgentRunsItsStepsInOrderThenSleeps) {
  const Issue i = lancer({}, arguments({}));
  EXPECT_FALSE(i.code);
  const std::vector<std::string> attendu = {
      "session", "compte", "verrou 7 S-1-5-21-1", "constat", "winsock",
      "log === orvane-agent starting ===", "log " + kLigneDemarrage,
      "arret des manettes", "alimentation", "presence", "son", "taches", "services", "dormir"};
  EXPECT_EQ(i.suite, attendu);
}

TEST(RolesDemarrage, AnOrdinaryAgentInSessionZeroLeavesTheSpeakersAlone) {
  // Only a worker or an agent of a user's session gives back muted speakers.
  Reponses r;
  r.session = 0;
  const Issue ordinaire = lancer(r, arguments({}));
  EXPECT_EQ(std::count(ordinaire.suite.begin(), ordinaire.suite.end(), "son"), 0);
  // The task watch still starts in session 0, which shows that only the sound step is skipped.
  EXPECT_EQ(std::count(ordinaire.suite.begin(), ordinaire.suite.end(), "taches"), 1);
}

// The lock already exists and its owner equals the process's account, so another copy is running
// and this one leaves with 0. The list stops at the owner check: no verdict read, no network, no
// log line and no release of the lock.
TEST(RolesDemarrage, TheSameAccountsSingletonEndsWithZeroAndNothingLogged) {
  Reponses r;
  r.creation = {IssueVerrou::existant, 0};
  r.proprietaireVerrou = "S-1-5-21-1";
  for (const auto& args : {std::vector<std::u16string>{}, {u"--session"}}) {
    const Issue i = lancer(r, arguments(args));
    ASSERT_TRUE(i.code);
    EXPECT_EQ(*i.code, 0);
    std::vector<std::string> attendu = {"session", "compte", "verrou 7 S-1-5-21-1",
                                        "proprietaire verrou"};
    // The worker first asks whether it runs as LocalSystem.
    if (!args.empty()) attendu.insert(attendu.begin(), "compte");
    EXPECT_EQ(i.suite, attendu);
  }
}

// None of these cases stops the agent; each adds one note after the two usual lines and goes on to
// sleep. The owner S-1-5-21-10 begins with S-1-5-21-1, so comparing prefixes would wrongly take it
// for the same account. The error 4294967295 must be printed unsigned, not as -1. Without an
// account, the creation answer "pris" changes nothing.
TEST(RolesDemarrage, OtherSingletonCasesLeaveANoteAfterTheStartUpLine) {
  struct Cas {
    const char* nom;
    std::optional<std::string> compte;
    roles::CreationVerrou creation;
    std::optional<std::string> proprietaire;
    const char* note;
    bool lache;
  };
  const char* autre = "ouvrier: verrou d'unicite pris par un autre compte, ignore";
  const char* illisible =
      "ouvrier: verrou d'unicite non pose : compte du processus ou descripteur illisible";
  const Cas cas[] = {
      {"autre proprietaire", "S-1-5-21-1", {IssueVerrou::existant, 0}, "S-1-5-18", autre, true},
      {"proprietaire prefixe", "S-1-5-21-1", {IssueVerrou::existant, 0}, "S-1-5-21-10", autre, true},
      {"proprietaire vide", "S-1-5-21-1", {IssueVerrou::existant, 0}, "", autre, true},
      {"proprietaire illisible", "S-1-5-21-1", {IssueVerrou::existant, 0}, std::nullopt, autre, true},
      {"acces refuse", "S-1-5-21-1", {IssueVerrou::refuse, 5}, std::nullopt, autre, false},
      {"autre erreur", "S-1-5-21-1", {IssueVerrou::echec, 4294967295u}, std::nullopt,
       "ouvrier: verrou d'unicite non pose (4294967295)", false},
      {"sans compte", std::nullopt, {IssueVerrou::pris, 0}, std::nullopt, illisible, false},
      {"sans descripteur", "S-1-5-21-1", {IssueVerrou::sansDescripteur, 0}, std::nullopt, illisible,
       false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Reponses r;
    r.compte = c.compte;
    r.creation = c.creation;
    r.proprietaireVerrou = c.proprietaire;
    const Issue i = lancer(r, arguments({}));
    EXPECT_FALSE(i.code);
    const std::vector<std::string> journal = {"=== orvane-agent starting ===", kLigneDemarrage,
                                              c.note};
    EXPECT_EQ(journalDe(i), journal);
    // An existing lock of another owner has been opened and must be let go exactly once. In the
    // other rows there is nothing to release.
    EXPECT_EQ(std::count(i.suite.begin(), i.suite.end(), "lacher verrou"), c.lache ? 1 : 0);
    EXPECT_EQ(i.suite.back(), "dormir");
  }
}

// The worker writes its banner before starting the network, so its failure leaves a trace in the
// log. The ordinary agent starts the network first and ends with the same code 1 but an empty log.
TEST(RolesDemarrage, AWorkerWhoseWinsockFailsEndsWithOneAfterItsBanner) {
  Reponses r;
  r.reseau = false;
  const Issue i = lancer(r, arguments({u"--session"}));
  ASSERT_TRUE(i.code);
  EXPECT_EQ(*i.code, 1);
  const std::vector<std::string> attendu = {"compte", "session", "compte", "verrou 7 S-1-5-21-1",
                                            "constat", "log === ouvrier de service, session 7 ===",
                                            "winsock"};
  EXPECT_EQ(i.suite, attendu);
  r.session = 0;
  const Issue j = lancer(r, arguments({}));
  ASSERT_TRUE(j.code);
  EXPECT_EQ(*j.code, 1);
  EXPECT_TRUE(journalDe(j).empty());
}

// With the default answers the wait succeeds, which is the request to stop. The session is stopped
// before presence is withdrawn, then the closing banner is logged and the process ends itself, so
// no code is returned.
TEST(RolesDemarrage, TheWorkerEndsOnTheServicesStopEvent) {
  const Issue i = lancer({}, arguments({u"--session"}));
  EXPECT_FALSE(i.code);
  const std::vector<std::string> fin = {"services",        "ouvrir arret",     "proprietaire arret",
                                        "attendre arret",  "arreter session",  "retirer presence",
                                        "log === orvane-agent arret ===", "terminer"};
  // Must stay an ASSERT: with a shorter list, the subtraction on the next line would form an
  // iterator before the beginning.
  ASSERT_GE(i.suite.size(), fin.size());
  EXPECT_EQ(std::vector<std::string>(i.suite.end() - fin.size(), i.suite.end()), fin);
  EXPECT_EQ(journalDe(i).front(), "=== ouvrier de service, session 7 ===");
}

// An event that cannot be opened is neither checked for its owner nor closed, and its error 2
// appears in the log. One that opens is closed again unless its owner is exactly LocalSystem: the
// same identifier with a "0" added, or an unreadable owner, is turned down. The worker then sleeps
// on with its session running.
TEST(RolesDemarrage, AStopEventMissingOrOfAnotherAccountIsNeverWaitedOn) {
  struct Cas {
    bool ouvert;
    std::optional<std::string> proprietaire;
    std::vector<std::string> fin;
  };
  const std::string systeme(agent::compteSysteme());
  const Cas cas[] = {
      {false, systeme,
       {"ouvrir arret",
        "log ouvrier: demande d'arret du service introuvable (2) \xe2\x80\x94 il imposera l'arret",
        "dormir"}},
      {true, systeme + "0",
       {"ouvrir arret", "proprietaire arret", "fermer arret",
        "log ouvrier: demande d'arret ignoree : objet d'un autre compte", "dormir"}},
      {true, std::nullopt,
       {"ouvrir arret", "proprietaire arret", "fermer arret",
        "log ouvrier: demande d'arret ignoree : objet d'un autre compte", "dormir"}},
  };
  for (const auto& c : cas) {
    Reponses r;
    r.arretOuvert = c.ouvert;
    r.proprietaireArret = c.proprietaire;
    const Issue i = lancer(r, arguments({u"--session"}));
    EXPECT_FALSE(i.code);
    ASSERT_GE(i.suite.size(), c.fin.size());
    EXPECT_EQ(std::vector<std::string>(i.suite.end() - c.fin.size(), i.suite.end()), c.fin);
  }
}

// A failed wait must not be mistaken for a stop request. The event is closed, error 6 is logged
// and the worker goes to sleep, without stopping the session or ending the process.
TEST(RolesDemarrage, AFailedWaitOnTheStopEventKeepsTheSessionRunning) {
  Reponses r;
  r.erreurAttente = 6;  // ERROR_INVALID_HANDLE
  const Issue i = lancer(r, arguments({u"--session"}));
  EXPECT_FALSE(i.code);
  const std::vector<std::string> fin = {
      "attendre arret", "fermer arret",
      "log ouvrier: attente de la demande d'arret en echec (6) \xe2\x80\x94 session gardee, le "
      "service imposera l'arret",
      "dormir"};
  ASSERT_GE(i.suite.size(), fin.size());
  EXPECT_EQ(std::vector<std::string>(i.suite.end() - fin.size(), i.suite.end()), fin);
  EXPECT_EQ(std::count(i.suite.begin(), i.suite.end(), "arreter session"), 0);
  EXPECT_EQ(std::count(i.suite.begin(), i.suite.end(), "terminer"), 0);
}

TEST(RolesDemarrage, ServiceRolesReportTheirOutcomeOrTheirAbsence) {
  int installe = 0;
  roles::RolesDuService s;
  // Succeeds on its first call only. The first run below therefore gives 0 and the second 1, which
  // covers both outcomes and also shows that the first run chose installation: removal would have
  // given 1.
  s.installer = [&installe] { return ++installe == 1; };
  s.retirer = [] { return false; };
  s.executerCommeService = [] { return true; };
  EXPECT_EQ(lancer({}, arguments({u"--retirer-service", u"--installer-service"}), s).code, 0);
  EXPECT_EQ(lancer({}, arguments({u"--installer-service"}), s).code, 1);
  EXPECT_EQ(lancer({}, arguments({u"--retirer-service"}), s).code, 1);
  EXPECT_EQ(lancer({}, arguments({u"--service"}), s).code, 0);

  // With no function behind the role, the result is 1 and a single log line naming the flag, with
  // no start-up banner.
  const Issue absent = lancer({}, arguments({u"--installer-service"}));
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(journalDe(absent), std::vector<std::string>{
                                   "service: role indisponible dans cet executable : "
                                   "--installer-service"});
  EXPECT_EQ(lancer({}, arguments({u"--service"})).code, 1);

  // Started by hand: said once, then the worker's start-up.
  s.executerCommeService = [] { return false; };
  // The fallback depends on the remaining flags: with --session the process becomes the worker,
  // without it the ordinary agent, as the last run shows.
  const Issue main = lancer({}, arguments({u"--session", u"--service"}), s);
  EXPECT_FALSE(main.code);
  const auto j = journalDe(main);
  ASSERT_GE(j.size(), 2u);
  // The dash is written as its three UTF-8 bytes. The space after it ends the last escape; a
  // hexadecimal digit there would be read as part of it.
  EXPECT_EQ(j[0], "service: lancement hors gestionnaire \xe2\x80\x94 mode ordinaire");
  EXPECT_EQ(j[1], "=== ouvrier de service, session 7 ===");
  const Issue ordinaire = lancer({}, arguments({u"--service"}), s);
  EXPECT_EQ(journalDe(ordinaire)[1], "=== orvane-agent starting ===");
}

// Both settings are valid in each row, so the built-in ports kept by the other roles come from the
// role and not from a rejected text.
TEST(RolesOptions, OnlyTheOrdinaryAgentTakesThePortSettings) {
  struct Cas {
    Role role;
    std::uint16_t api, commandes;
  };
  const Cas cas[] = {
      {Role::ordinaire, 48200, 48300},
      {Role::ouvrier, appelant_local::kPortApiLocale, roles::kPortCommandes},
      {Role::service, appelant_local::kPortApiLocale, roles::kPortCommandes},
      {Role::installation, appelant_local::kPortApiLocale, roles::kPortCommandes},
      {Role::retrait, appelant_local::kPortApiLocale, roles::kPortCommandes},
  };
  for (const Cas& c : cas) {
    const auto o = roles::optionsDuRole(c.role, "48200", "48300");
    EXPECT_EQ(o.portApiLocale, c.api) << static_cast<int>(c.role);
    EXPECT_EQ(o.portCommandes, c.commandes) << static_cast<int>(c.role);
  }
}

// The program is judged for the service and the worker under LocalSystem, and an unreadable
// account is treated like LocalSystem. A refusal gives code 1 and one log line, before any banner.
TEST(RolesDemarrage, LocalSystemRunsNoServiceRoleFromAProgramOthersCouldReplace) {
  const std::string systeme(agent::compteSysteme());
  const std::string refus = "C:\\Outils : ecriture permise a tous";
  const std::string ligne =
      "agent: lancement refuse sous LocalSystem, executable modifiable par un autre compte que "
      "SYSTEM et Administrateurs : " + refus;
  roles::RolesDuService s;
  s.executerCommeService = [] { return true; };
  struct Cas {
    const char* nom;
    std::vector<std::u16string> args;
    std::optional<std::string> compte;
    bool refuse;
  };
  const Cas cas[] = {
      {"service as LocalSystem", {u"--service"}, systeme, true},
      {"worker as LocalSystem", {u"--session"}, systeme, true},
      {"worker, account unreadable", {u"--session"}, std::nullopt, true},
      {"worker of a user's account (wine, a test)", {u"--session"}, std::string("S-1-5-21-1"), false},
      {"ordinary agent as LocalSystem", {}, systeme, false},
  };
  for (const Cas& c : cas) {
    Reponses r;
    r.compte = c.compte;
    r.refusExecutable = refus;
    const Issue i = lancer(r, arguments(c.args), s);
    if (c.refuse) {
      EXPECT_EQ(i.code, 1) << c.nom;
      EXPECT_EQ(journalDe(i), std::vector<std::string>{ligne}) << c.nom;
    } else {
      // The judgement must not even be asked for here; a refusal that was asked for and then
      // ignored would also fail.
      EXPECT_EQ(std::count(i.suite.begin(), i.suite.end(), "juger executable"), 0) << c.nom;
    }
    // A program no one else may change runs.
    r.refusExecutable.clear();
    const Issue ok = lancer(r, arguments(c.args), s);
    // The emptiness test comes first because a successful service run logs nothing, and reading
    // element 0 of an empty list is undefined.
    EXPECT_TRUE(journalDe(ok).empty() || journalDe(ok)[0] != ligne) << c.nom;
    if (c.args == std::vector<std::u16string>{u"--service"}) {
      EXPECT_EQ(ok.code, 0) << c.nom;
    }
  }
}

// An age of 0 is known and printed, while -1 leaves the age out. An uptime of -1 is printed as it
// is, and a verdict outside the enumeration reads "inconnu".
TEST(RolesLigne, TheStartUpLineTellsTheAgeWhenKnownAndIsCutAt255) {
  using journal_demarrage::Verdict;
  EXPECT_EQ(roles::ligneDeDemarrage("3.312.0", 9, {Verdict::arretAnnonce, 0}),
            std::string("agent: demarrage 3.312.0 ; Windows demarre depuis 9 s ; agent precedent "
                        ": derniere ligne il y a 0 s, ") +
                journal_demarrage::texteVerdict(Verdict::arretAnnonce));
  EXPECT_EQ(roles::ligneDeDemarrage("v", -1, {static_cast<Verdict>(9), -1}),
            "agent: demarrage v ; Windows demarre depuis -1 s ; agent precedent : inconnu");
  const std::string longue(300, 'x');
  const std::string l = roles::ligneDeDemarrage(longue.c_str(), 1, {Verdict::agentSeul, 5});
  EXPECT_EQ(l.size(), 255u);
  // The prefix takes 17 characters, so 238 of the 300 x's fit into 255 and everything after the
  // version is lost.
  EXPECT_EQ(l, ("agent: demarrage " + longue).substr(0, 255));
}

// Accepted values run from 1 to 65535, and leading zeros are allowed: "00080" gives 80. 65536
// falls back to the default instead of wrapping to 0, and signs, spaces and hexadecimal are
// refused as a whole rather than read in part.
TEST(RolesOptions, EachPortSettingTakesOnlyAPlainDecimalPort) {
  const std::uint16_t defaut = appelant_local::kPortApiLocale;
  const std::map<std::string, std::uint16_t> cas = {
      {"", defaut},     {"0", defaut},     {"1", 1},          {"48123", 48123},
      {"65535", 65535}, {"65536", defaut}, {"123456", defaut}, {"-5", defaut},
      {" 80", defaut},  {"80 ", defaut},   {"0x50", defaut},  {"00080", 80}};
  for (const auto& [texte, port] : cas) {
    EXPECT_EQ(roles::optionsDeLEnvironnement(texte.c_str()).portApiLocale, port) << texte;
    // The command port follows the same rule, each setting on its own.
    const auto o = roles::optionsDeLEnvironnement("48200", texte.c_str());
    EXPECT_EQ(o.portApiLocale, 48200) << texte;
    // A row equal to the API default is read as "refused", so the command port must then be its
    // own default. This works only while no accepted row equals the API default.
    EXPECT_EQ(o.portCommandes, port == defaut ? roles::kPortCommandes : port) << texte;
  }
  // A null text, which is what getenv gives for an unset variable, counts as no setting.
  EXPECT_EQ(roles::optionsDeLEnvironnement(nullptr).portApiLocale, defaut);
  EXPECT_EQ(roles::optionsDeLEnvironnement(nullptr, nullptr).portCommandes, roles::kPortCommandes);
  EXPECT_EQ(roles::optionsDeLEnvironnement(nullptr).horloge, nullptr);
}

// The order of the members matters: h takes the address of the clock, and commandes those of h and
// alimentation. Members are destroyed in reverse, so the objects pointed to go last.
class RolesAnnuaire : public ::testing::Test {
 protected:
  std::unique_ptr<StreamSession> nouvelle(std::uint64_t id) {
    return std::make_unique<StreamSession>(id, "10.1.1.1", 48200, 48201,
                                           std::vector<DisplayInfo>{}, nullptr,
                                           test::entourageEnregistre(ev, &horloge));
  }
  // The pairing check reads appaire at the time of each call, so a test could change it after
  // connecting the callbacks.
  void brancher() {
    roles::brancherAnnuaire(annuaire, h, commandes,
                            [this](const std::string& e) { return e == appaire; });
  }
  test::HorlogeManuelle horloge;
  std::shared_ptr<test::Evenements> ev = std::make_shared<test::Evenements>();
  SessionHolder h{&horloge};
  session::EtatAlimentation alimentation{0};
  HeartbeatServer commandes{&h, &alimentation, {}};
  agent::DirectoryClient annuaire;
  std::string appaire = "AAAA-BBBB-CCCC-DDDD";
};

TEST_F(RolesAnnuaire, KeysArmOnlyARunningSessionOfAPairedPhone) {
  brancher();
  ASSERT_TRUE(h.estAppaire);
  StreamSession::Cles k;
  // Each field gets a different value, so two fields swapped or left out on the way to the session
  // would show below.
  k.envoi.fill(1);
  k.reception.fill(2);
  k.idLocal = 3;
  k.idPair = 4;
  k.cleAcheminement[0] = 5;
  test::JournalDepuis journal;
  annuaire.onSessionArmed(k, appaire);  // no session: nothing at all
  EXPECT_EQ(journal.nouveau(), "");

  h.replace(nouvelle(0x51));
  annuaire.onSessionArmed(k, "EEEE-FFFF-GGGG-HHHH");
  EXPECT_EQ(journal.occurrences("session non armee : telephone retire"), 1);
  // The refusal must also leave the holder unarmed, not just write the log line.
  EXPECT_FALSE(h.idArme.has_value());

  annuaire.onSessionArmed(k, appaire);
  EXPECT_EQ(h.idArme, std::optional<std::uint64_t>(0x51));
  EXPECT_EQ(h.empreinteTelephone, appaire);
  // Starting from generation 0 means no keys have been seen yet, so the keys just set must count
  // as new.
  std::uint32_t generation = 0;
  StreamSession::Cles c;
  ASSERT_TRUE(h.courante->clesSiNouvelles(generation, c));
  EXPECT_EQ(c.envoi[31], 1);
  EXPECT_EQ(c.reception[0], 2);
  EXPECT_EQ(c.idLocal, 3u);
  EXPECT_EQ(c.idPair, 4u);
  EXPECT_EQ(c.cleAcheminement[0], 5);
  h.stop();
}

// Without a session, no reflexive candidate is published. Once one runs, the phone's candidates
// are stored without duplicates, and the session's own reflexive candidate joins the published
// list, which holds at most 8.
TEST_F(RolesAnnuaire, CandidatesGoToTheRunningSessionAndItsReflexiveOnesArePublished) {
  brancher();
  const auto c = ice::parse_candidate("srflx 1 203.0.113.7 40000");
  ASSERT_TRUE(c);
  annuaire.onRemoteCandidates({*c});  // no session: dropped
  const auto sansSession = annuaire.localCandidates();
  EXPECT_TRUE(std::none_of(sansSession.begin(), sansSession.end(), [](const ice::Candidate& x) {
    return x.type == ice::CandidateType::srflx;
  }));

  h.replace(nouvelle(0x53));
  annuaire.onRemoteCandidates({*c, *c});
  EXPECT_EQ(h.courante->candidatsDuTelephone().size(), 1u);  // the repeat is dropped
  h.courante->poserReflexif({*c});
  const auto publies = annuaire.localCandidates();
  ASSERT_FALSE(publies.empty());
  EXPECT_LE(publies.size(), 8u);
  // The number of host addresses depends on the machine. If they already fill the 8 places, the
  // reflexive one may be missing, so a full list is accepted too.
  EXPECT_TRUE(std::any_of(publies.begin(), publies.end(), [&](const ice::Candidate& x) {
    return x.to_string() == c->to_string();
  }) || publies.size() == 8u);
  h.stop();
}

TEST_F(RolesAnnuaire, TheHostCandidatesNameTheSessionsPort) {
  roles::brancherAnnuaire(annuaire, h, commandes, [](const std::string&) { return false; }, 48333);
  // Gathering again with the same port gives the expected count on whatever machine runs the test,
  // cut to the same limit of 8.
  const auto ici = ice::gather_host_candidates({48333, 0});
  const auto publies = annuaire.localCandidates();
  EXPECT_EQ(publies.size(), std::min<std::size_t>(ici.size(), 8u));
  for (const auto& c : publies) {
    EXPECT_EQ(c.port, 48333) << c.to_string();
    EXPECT_EQ(c.component, 1) << c.to_string();
  }
}

TEST_F(RolesAnnuaire, RelayCommandsReachTheHandler) {
  brancher();
  EXPECT_EQ(annuaire.onRelayCommand("{\"op\":\"probe\"}"), "{\"ok\":true}\n");
  // Comparing with a direct call to the command server shows that the relay path gives the same
  // answer, without fixing its text here.
  EXPECT_EQ(annuaire.onRelayCommand("{\"op\":\"session\"}"), commandes.traiter("{\"op\":\"session\"}"));
}

// Twelve waits of 5 s reach 60 s and the session must still be there at the thirteenth call. That
// wait brings the clock to 65 s, the next check closes the session, and the fourteenth call throws
// to leave the endless loop.
TEST_F(RolesAnnuaire, TheAbandonmentCheckComesEveryFiveSecondsAfterTheFirstWait) {
  h.replace(nouvelle(0x54));
  {
    std::lock_guard<std::mutex> l(h.mutex);
    // The silence is counted from this moment of the manual clock, so the 60 s start exactly at
    // the first wait.
    h.courante->dernierSigne = h.courante->maintenantMs();
  }
  std::vector<std::uint32_t> attentes;
  const auto dormir = [&](std::uint32_t ms) {
    if (attentes.size() == 13) throw FinDuFil{};
    EXPECT_NE(h.courante, nullptr) << "ended before its 60 s were over";
    attentes.push_back(ms);
    // Moves the manual clock instead of sleeping, so 65 s pass at once.
    horloge.avancer(std::chrono::milliseconds(ms));
  };
  EXPECT_THROW(roles::surveillerAbandons(h, dormir), FinDuFil);
  EXPECT_EQ(attentes, std::vector<std::uint32_t>(13, 5000));
  EXPECT_EQ(h.courante, nullptr);  // 65 s without a sign
  EXPECT_EQ(h.fermees, 1);
}

}  // namespace

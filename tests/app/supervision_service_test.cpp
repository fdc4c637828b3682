// The service's rules over the scripted platform: supervision, worker start
// and stop, the handler, the stop sequence, installation and removal. The
// log lines are read back by the start-up journal.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/declaration.h"
#include "agent/journal_agent.h"
#include "agent/journal_demarrage.h"
#include "agent/securite_noyau.h"
#include "app/supervision_service.h"
#include "agent/textes_service.h"
#include "fake_session_entourage.h"
#include "faux_service.h"

namespace {

using agent::service::kArrete;
using agent::service::kEnMarche;
using declaration::Issue;

// Turns the log text gathered by the journal into one string per entry, so that tests can compare
// whole lists. A trailing carriage return is cut off and empty lines are dropped, so line endings
// and a final newline cannot upset an equality.
std::vector<std::string> messages(const test::JournalDepuis& j) {
  std::vector<std::string> v;
  std::istringstream in(j.sansHorodatage());
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) v.push_back(l);
  }
  return v;
}

// Counts whole-line matches, not substrings: each comparison yields 0 or 1 and is added to the
// total. A line with one extra character counts for nothing, so an expected text must be complete,
// pid and error code included.
int compte(const std::vector<std::string>& v, const std::string& s) {
  int n = 0;
  for (const auto& l : v) n += l == s;
  return n;
}

// The verdict the next start would give on the log as it now stands, with
// Windows up for much longer than the age.
journal_demarrage::Verdict verdict(const test::JournalDepuis& j) {
  // The text is kept in a named string because constat receives a bare pointer and a size; the
  // storage has to live until the call returns.
  const std::string t = j.nouveau();
  return journal_demarrage::constat(t.data(), t.size(), true, journal_demarrage::maintenantLocal(),
                                    1000000000)
      .verdict;
}

// The status is printed for a refusal and left out elsewhere, which is why sansJeton carries a
// stray 7 that must not show. A refusal prints the number as signed, so -1 stays "(-1)". The value
// 9, outside the enumeration, falls back to the "injoignable" wording.
TEST(DeclarationLigne, WordsOfEachOutcome) {
  const std::string d = "retrait — declaration au relai ";
  struct Cas {
    Issue issue;
    int status;
    std::string texte;
  } cas[] = {
      {Issue::aucunTelephone, 0, d + "sans telephone"},
      {Issue::sansJeton, 7, d + "sans jeton"},
      {Issue::sansIdentite, 0, d + "sans identite"},
      {Issue::injoignable, 0, d + "injoignable"},
      {Issue::refusee, 403, d + "refusee (403)"},
      {Issue::refusee, -1, d + "refusee (-1)"},
      {Issue::envoyee, 200, d + "envoyee"},
      {static_cast<Issue>(9), 0, d + "injoignable"},
  };
  for (const auto& c : cas) EXPECT_EQ(declaration::ligneDuJournal(c.issue, c.status), c.texte);
}

// The path is quoted because it may hold spaces: without quotes, "C:\a b\x.exe" would split at the
// blank. The process name is compared whole and without regard to case, so one character more at
// either end is a different program.
TEST(CommandesDuService, QuotedPathAndWinlogonName) {
  EXPECT_EQ(agent::service::ligneDeCommande(L"C:\\a b\\x.exe", L"--session"),
            L"\"C:\\a b\\x.exe\" --session");
  EXPECT_TRUE(agent::service::estOuvertureDeSession(L"WinLogon.EXE"));
  EXPECT_FALSE(agent::service::estOuvertureDeSession(L"winlogon.exe2"));
  EXPECT_FALSE(agent::service::estOuvertureDeSession(L"xwinlogon.exe"));
}

// A service process over the fake: the previous worker's own line first, so
// the journal has an agent line to judge.
class Supervision : public ::testing::Test {
 protected:
  // The journal member is built before this body runs, so this line falls inside what it reads
  // back and comes first in the lists compared below.
  Supervision() { agentLog("ouvrier: en marche"); }

  // Builds the callbacks a Service uses for departure and removal. They capture the fixture and
  // read its fields when called, so a test may change an outcome after the Service exists; the
  // fixture must outlive that Service.
  agent::ServicesDuRetrait retrait() {
    agent::ServicesDuRetrait r;
    r.annoncerDepart = [this] {
      ++annonces;
      return resultatAnnonce;
    };
    // Records the list it was given and answers with the outcome set by the test. The answer does
    // not depend on the list: an empty list yields aucunTelephone when the test has set it so.
    r.declarerDepart = [this](const std::vector<std::string>& tel, int& status) {
      declares = tel;
      status = statusDeclaration;
      return issueDeclaration;
    };
    r.empreintesDesTelephones = [this] {
      // A throw, not an empty list, plays the unreadable pairing file, so the service has to catch
      // it for the removal to go on.
      if (empreintesIllisibles) throw std::runtime_error("illisible");
      return std::vector<std::string>{"AAAA-BBBB-CCCC-DDDD"};
    };
    r.effacerIdentite = [this] {
      // Both erasures append to the same string, which makes their relative order checkable:
      // "cle;tel;" means the key went first.
      ordre += "cle;";
      return cleEffacee;
    };
    r.effacerTelephones = [this] {
      ordre += "tel;";
      return telephonesEffaces;
    };
    r.dossierIdentite = [] { return std::wstring(L"C:\\local\\Orvane"); };
    return r;
  }

  // Runs the service main; `apres` the control of the n-th wait.
  void executer(std::function<void(int, agent::service::Service&)> pendant) {
    agent::service::Service s(poste, retrait());
    int n = 0;
    poste.pendantAttente = [&](std::uint64_t) { pendant(++n, s); };
    s.executer();
    // The hook holds references to n and s, which die with this function, while poste lives on in
    // the fixture; it is cleared so that no later wait can reach them.
    poste.pendantAttente = nullptr;
    EXPECT_FALSE(s.aUnOuvrier());
  }

  // Must stay the first member: members are built in declaration order, and the journal has to be
  // in place before anything is logged.
  test::JournalDepuis journal;
  test::FauxService poste;
  int annonces = 0;
  // 1 is logged as received by the relay, 2 as no reply, and 0 gives no log line.
  std::int32_t resultatAnnonce = 1;
  Issue issueDeclaration = Issue::envoyee;
  int statusDeclaration = 200;
  bool empreintesIllisibles = false, cleEffacee = true, telephonesEffaces = true;
  std::vector<std::string> declares;
  std::string ordre;
};

// The stop comes in the second wait, so one full wait passes with a living worker and must not
// launch another. The service is registered but not marked for deletion, hence no removal line
// between the worker's end and the last line.
TEST_F(Supervision, StartsTheWorkerAndStopsItThroughTheEvent) {
  poste.existe = true;
  executer([](int n, agent::service::Service& s) {
    if (n == 2) s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
  });
  const auto m = messages(journal);
  const std::vector<std::string> attendu = {
      "ouvrier: en marche",
      "service: === demarre ===",
      "service: ouvrier lance dans la session 1 (pid 9000)",
      "service: ouvrier arrete — service arrete, demande",
      "service: === arrete ===",
  };
  EXPECT_EQ(m, attendu);
  ASSERT_EQ(poste.ouvriers.size(), 1u);
  EXPECT_EQ(poste.ouvriers[0].ligne,
            L"\"C:\\Program Files\\Orvane\\orvane-agent.exe\" --session");
  // The worker left because the event was signalled; being terminated would have set this flag.
  // The counters below confirm one signal for one stop.
  EXPECT_FALSE(poste.ouvriers[0].termine);
  EXPECT_EQ(poste.signalementsDemande, 1);
  EXPECT_EQ(poste.reinitialisationsDemande, 1);
  EXPECT_EQ(poste.ouverts, 0);

  // start pending, running, stop pending, stopped.
  ASSERT_EQ(poste.rapports.size(), 4u);
  const auto& r = poste.rapports;
  EXPECT_EQ(r[0].etat, agent::service::kDemarrage);
  // A pending state carries a non-zero checkpoint and a settled one carries zero: 1 while
  // starting, 0 when running, 1 again while stopping.
  EXPECT_EQ(r[0].pointDeControle, 1u);
  EXPECT_EQ(r[0].indicationMs, 5000u);
  EXPECT_EQ(r[1].etat, kEnMarche);
  EXPECT_EQ(r[1].controles, 0x1C1u);
  EXPECT_EQ(r[1].pointDeControle, 0u);
  EXPECT_EQ(r[2].etat, agent::service::kArretEnCours);
  // No control is accepted once the stop has begun, so the service manager has nothing further to
  // send during the sequence.
  EXPECT_EQ(r[2].controles, 0u);
  EXPECT_EQ(r[2].pointDeControle, 1u);
  EXPECT_EQ(r[3].etat, kArrete);
  EXPECT_EQ(r[3].sortieWin32, 0u);
  EXPECT_EQ(annonces, 0);
  EXPECT_EQ(verdict(journal), journal_demarrage::Verdict::arretAnnonce);
}

// A worker that dies by itself is noticed after the wait in which it died: its exit code is
// logged, its handle closed, and a new one launched. The fake numbers its workers from 9000, so
// the replacement is pid 9001.
TEST_F(Supervision, DeadWorkerIsReplacedAtTheNextStep) {
  poste.existe = true;
  executer([this](int n, agent::service::Service& s) {
    if (n == 1) poste.tuerOuvrier(3);  // killed during the first wait
    if (n == 2) {
      // Replaced right after that wait, 5 s after the start.
      EXPECT_EQ(poste.ouvriers.size(), 2u);
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    }
  });
  const auto m = messages(journal);
  EXPECT_EQ(compte(m, "service: ouvrier sorti de lui-meme, code 3"), 1);
  EXPECT_EQ(compte(m, "service: ouvrier lance dans la session 1 (pid 9001)"), 1);
  ASSERT_EQ(poste.ouvriers.size(), 2u);
  // The dead worker's handle is closed when it is replaced. Otherwise each crash would leave one
  // more handle open for the life of the service.
  EXPECT_TRUE(poste.ouvriers[0].ferme);
  EXPECT_EQ(poste.ouverts, 0);
}

TEST_F(Supervision, SessionChangeStopsWithCauseZeroAndStartsInTheNewSession) {
  poste.existe = true;
  executer([this](int n, agent::service::Service& s) {
    if (n == 1) {
      // The console session is moved before the notification is sent, because the handler looks
      // for the new worker's session during that very call.
      poste.console = 2;
      EXPECT_EQ(s.gestionnaire(agent::service::kControleSession, 5, 2u), 0u);
      // Already 2 when the handler returns: the old worker is stopped and the new one launched
      // inside the call, not at the next step of the loop.
      EXPECT_EQ(s.sessionOuvriere(), 2u);
    }
    if (n == 2) {
      // Between sessions the running worker stays.
      poste.console = agent::service::kAucuneSession;
      s.gestionnaire(agent::service::kControleSession, 2, std::nullopt);
      EXPECT_EQ(s.sessionOuvriere(), 2u);
    }
    if (n == 3) s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
  });
  const auto m = messages(journal);
  EXPECT_EQ(compte(m, "service: session ouverte — numero 2, evenement 5"), 1);
  EXPECT_EQ(compte(m, "service: ouvrier arrete — session changee, demande"), 1);
  EXPECT_EQ(compte(m, "service: ouvrier lance dans la session 2 (pid 9001)"), 1);
  // The notification came without a session number, and the line shows 4294967295, the largest
  // 32-bit value.
  EXPECT_EQ(compte(m, "service: session console deconnectee — numero 4294967295, evenement 2"), 1);
  ASSERT_EQ(poste.ouvriers.size(), 2u);
  EXPECT_EQ(poste.ouvriers[1].session, 2u);
}

TEST_F(Supervision, SessionChangeAloneReadsAsAClosedSession) {
  // The worker's own line, then the service stops it for a session change.
  poste.existe = true;
  agent::service::Service s(poste, retrait());
  poste.pendantAttente = [&](std::uint64_t) {
    poste.console = 2;
    s.gestionnaire(agent::service::kControleSession, 6, 1u);
    // The journal reads the log as the next worker would, before it writes.
    EXPECT_EQ(verdict(journal), journal_demarrage::Verdict::sessionWindowsFermee);
    s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
  };
  s.executer();
  EXPECT_EQ(compte(messages(journal), "service: session fermee — numero 1, evenement 6"), 1);
}

// A worker that does not react to the event gets three seconds, then is terminated with exit code
// 0. The log says "impose" instead of "demande", yet the next start still reads the stop as
// announced.
TEST_F(Supervision, WorkerIgnoringTheEventIsForcedAfterThreeSeconds) {
  poste.existe = true;
  poste.prochainIgnoreDemande = true;
  std::uint64_t avant = 0;
  executer([&](int n, agent::service::Service& s) {
    if (n == 1) {
      // The fake clock is noted just before the stop, so the difference measured after the run
      // covers the stop sequence alone.
      avant = poste.t;
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    }
  });
  EXPECT_EQ(compte(messages(journal), "service: ouvrier arrete — service arrete, impose apres 3 s"),
            1);
  EXPECT_TRUE(poste.ouvriers[0].termine);
  EXPECT_EQ(poste.ouvriers[0].code, 0u);
  // Three seconds given to the event, then 50 ms for the terminated worker to be gone. The rest of
  // the sequence takes no time on the fake clock.
  EXPECT_EQ(poste.t - avant, 3000u + 50u);
  EXPECT_EQ(verdict(journal), journal_demarrage::Verdict::arretAnnonce);
}

// Even termination may have no effect. The wait after it is bounded, so the service ends after
// 3000 + 5000 = 8000 ms at the latest instead of hanging on its worker.
TEST_F(Supervision, ForcedStopWaitsFiveSecondsMoreAtMost) {
  poste.existe = true;
  poste.prochainIgnoreDemande = true;
  poste.terminaisonSansEffet = true;
  std::uint64_t avant = 0;
  executer([&](int n, agent::service::Service& s) {
    if (n == 1) {
      avant = poste.t;
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    }
  });
  EXPECT_EQ(poste.t - avant, 3000u + 5000u);
  EXPECT_EQ(poste.ouverts, 0);  // the handle is closed all the same
}

TEST_F(Supervision, NoWinlogonYetIsRetriedEveryStepWithOneLineEach) {
  poste.existe = true;
  poste.console = 3;
  executer([this](int n, agent::service::Service& s) {
    // The fake moves its clock before calling the hook, so the first wait is seen at 5000 ms and
    // the fourth at 20000 ms. A failed launch therefore neither shortens nor lengthens the step.
    EXPECT_EQ(poste.t, static_cast<std::uint64_t>(n) * 5000u);
    if (n == 3) poste.processus.push_back({800, L"winlogon.exe", 3});
    if (n == 4) s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
  });
  const auto m = messages(journal);
  // At the start and after the first two waits; the third finds it.
  EXPECT_EQ(compte(m, "service: aucun processus d'ouverture de session dans la session 3"), 3);
  EXPECT_EQ(compte(m, "service: ouvrier lance dans la session 3 (pid 9000)"), 1);
}

TEST_F(Supervision, AnUnreadableExecutablePathStartsNoWorker) {
  poste.existe = true;
  // An empty path is how the platform says that it could not read it; no command line may be built
  // from it.
  poste.chemin.clear();
  executer([](int n, agent::service::Service& s) {
    if (n == 2) s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
  });
  EXPECT_TRUE(poste.ouvriers.empty());
  EXPECT_EQ(compte(messages(journal),
                   "service: chemin de l'executable illisible \xe2\x80\x94 ouvrier non lance"),
            2);  // at the start and after the first wait; the stop comes in the second
}

// Every failure but one prevents the launch and is tried again at the next step. Failing to set
// the session on the token is logged and the launch goes on.
TEST_F(Supervision, EachFailedLaunchStepIsLoggedWithItsError) {
  struct Cas {
    std::function<void(test::FauxService&)> regler;
    std::string ligne;
    // True where the worker starts despite the error. The line then appears once, since a living
    // worker needs no second attempt; otherwise it appears twice.
    bool lance;
  };
  const std::vector<Cas> cas = {
      {[](test::FauxService& p) { p.instantaneRefuse = true; },
       "service: aucun processus d'ouverture de session dans la session 1", false},
      {[](test::FauxService& p) { p.erreurOuverture = 5; },
       "service: ouverture du processus 612 refusee (5)", false},
      {[](test::FauxService& p) { p.erreurJeton = 6; },
       "service: jeton du processus d'ouverture illisible (6)", false},
      {[](test::FauxService& p) { p.erreurDuplication = 1314; },
       "service: duplication du jeton impossible (1314)", false},
      {[](test::FauxService& p) { p.erreurSession = 1314; },
       "service: session 1 non posee sur le jeton (1314)", true},
      {[](test::FauxService& p) { p.erreurLancement = 2; },
       "service: lancement de l'ouvrier refuse (2)", false},
  };
  for (const auto& c : cas) {
    // Each case has its own journal and platform, so lines and handle counts do not add up across
    // cases. The callbacks from retrait() still read the fixture's fields.
    test::JournalDepuis j;
    test::FauxService p;
    c.regler(p);
    agent::service::Service s(p, retrait());
    int attentes = 0;
    p.pendantAttente = [&](std::uint64_t) {
      if (++attentes == 2) s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    };
    s.executer();
    const auto m = messages(j);
    EXPECT_EQ(compte(m, c.ligne), c.lance ? 1 : 2) << c.ligne;  // start, then after one wait
    EXPECT_EQ(p.ouvriers.size(), c.lance ? 1u : 0u) << c.ligne;
    EXPECT_EQ(p.ouverts, 0) << c.ligne;  // no process or token handle left behind
  }
}

// An event that already existed is used when its owner is the system account. Another owner, an
// unreadable one or an empty one all count as foreign, because another account could hold the name
// and the service could not rely on the signal.
TEST_F(Supervision, ForeignOrMissingStopEventMakesEveryStopForced) {
  struct Cas {
    bool existait;
    // Without a value, the owner could not be obtained; this is kept apart from an empty string,
    // though both lead to the same refusal.
    std::optional<std::string> proprietaire;
    bool refusee;
    std::string ligne;  // empty: the event is ours
  };
  const std::string etrangere =
      "service: demande d'arret de l'ouvrier : nom deja pris par un autre compte — chaque arret "
      "sera impose";
  const std::vector<Cas> cas = {
      {true, std::string("S-1-5-21-1-2-3-1001"), false, etrangere},
      {true, std::nullopt, false, etrangere},
      {true, std::string(""), false, etrangere},
      {false, std::nullopt, true,
       "service: demande d'arret de l'ouvrier non creee (5) — chaque arret sera impose"},
      {true, std::string(agent::compteSysteme()), false, ""},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    test::FauxService p;
    p.demandeExistait = c.existait;
    p.proprietaireDemande = c.proprietaire;
    p.demandeRefusee = c.refusee;
    agent::service::Service s(p, retrait());
    p.pendantAttente = [&](std::uint64_t) {
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    };
    s.executer();
    const auto m = messages(j);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "service: === demarre ===");
    if (c.ligne.empty()) {
      EXPECT_EQ(compte(m, "service: ouvrier arrete — service arrete, demande"), 1);
    } else {
      // Logged straight after the start line, before any worker is launched: the way workers will
      // be stopped is settled once, at start-up.
      EXPECT_EQ(m[1], c.ligne);
      EXPECT_EQ(compte(m, "service: ouvrier arrete — service arrete, impose apres 3 s"), 1);
      // A foreign event is left alone, not signalled in the hope that it works; the worker still
      // gets its three seconds before termination.
      EXPECT_EQ(p.signalementsDemande, 0);
    }
    EXPECT_EQ(p.ouverts, 0);
  }
}

// The departure is announced before the worker is stopped, as the order of the lines shows. The
// outcome changes the log and nothing else: the worker is stopped the same way with or without a
// reply.
TEST_F(Supervision, ShutdownAnnouncesTheDepartureThenStopsForTheSystem) {
  struct Cas {
    std::int32_t resultat;
    std::string ligne;  // empty: nothing logged
  };
  const std::vector<Cas> cas = {
      {1, "service: arret du poste annonce au relai — recu"},
      {2, "service: arret du poste annonce au relai — sans reponse"},
      {0, ""},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    test::FauxService p;
    p.existe = true;
    resultatAnnonce = c.resultat;
    // The counter belongs to the fixture and would carry over from the previous case, so it is
    // reset for the check of exactly one announcement.
    annonces = 0;
    agent::service::Service s(p, retrait());
    p.pendantAttente = [&](std::uint64_t) {
      EXPECT_EQ(s.gestionnaire(agent::service::kControlePreArret, 0, std::nullopt), 0u);
    };
    s.executer();
    auto m = messages(j);
    std::vector<std::string> attendu = {"service: === demarre ===",
                                        "service: ouvrier lance dans la session 1 (pid 9000)",
                                        "service: Windows s'arrete ou redemarre"};
    if (!c.ligne.empty()) attendu.push_back(c.ligne);
    attendu.push_back("service: ouvrier arrete — systeme arrete, demande");
    attendu.push_back("service: === arrete ===");
    EXPECT_EQ(m, attendu);
    EXPECT_EQ(annonces, 1);
  }
}

// An ordinary stop becomes a removal when the service finds itself marked for deletion. It then
// declares the departure, erases key and phones, and deletes the folder, all after the worker has
// ended.
TEST_F(Supervision, RemovalDeclaresThenErasesAndReportsZero) {
  poste.existe = true;
  executer([this](int n, agent::service::Service& s) {
    if (n == 1) {
      poste.marque = true;  // the removal marked it, then asks it to stop
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    }
  });
  const auto m = messages(journal);
  // The four last lines are enough here, as the start is covered elsewhere. The log must hold at
  // least four lines for this iterator to be valid.
  const std::vector<std::string> fin(m.end() - 4, m.end());
  const std::vector<std::string> attendu = {
      "service: ouvrier arrete — service arrete, demande",
      "service: retrait — declaration au relai envoyee",
      "service: retrait — identite du poste effacee",
      "service: === arrete ===",
  };
  EXPECT_EQ(fin, attendu);
  EXPECT_EQ(declares, std::vector<std::string>{"AAAA-BBBB-CCCC-DDDD"});
  EXPECT_EQ(ordre, "cle;tel;");
  EXPECT_EQ(poste.dossiersSupprimes, std::vector<std::wstring>{L"C:\\local\\Orvane"});
  EXPECT_EQ(poste.rapports.back().etat, kArrete);
  EXPECT_EQ(poste.rapports.back().sortieWin32, 0u);
  EXPECT_EQ(verdict(journal), journal_demarrage::Verdict::arretAnnonce);
}

// A failed declaration does not hold back the erasure, and a failed key erasure does not hold back
// that of the phones: the first case reports the key as failed and the phones as erased. Either
// failure gives the exit pair 1066 and 1.
TEST_F(Supervision, RemovalOutcomesAndExitCodes) {
  struct Cas {
    bool cle, tel, illisible, marqueParOuverture;
    Issue issue;
    int status;
    std::string declaration, resultat;
    std::uint32_t win32, specifique;
  };
  const std::vector<Cas> cas = {
      {false, true, false, false, Issue::refusee, 403,
       "service: retrait — declaration au relai refusee (403)",
       "service: retrait — identite du poste non effacee (cle en echec, telephones effaces)", 1066, 1},
      {true, false, false, false, Issue::injoignable, 0,
       "service: retrait — declaration au relai injoignable",
       "service: retrait — identite du poste non effacee (cle effacee, telephones en echec)", 1066, 1},
      // An unreadable pairing file is an empty list, and the erasure goes on;
      // wine refuses the opening itself with 1072.
      {true, true, true, true, Issue::aucunTelephone, 0,
       "service: retrait — declaration au relai sans telephone",
       "service: retrait — identite du poste effacee", 0, 0},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    test::FauxService p;
    p.existe = true;
    p.ouvertureMarqueeRefusee = c.marqueParOuverture;
    cleEffacee = c.cle;
    telephonesEffaces = c.tel;
    empreintesIllisibles = c.illisible;
    issueDeclaration = c.issue;
    statusDeclaration = c.status;
    // A marker that must be overwritten. Finding the list empty afterwards proves that the
    // declaration was called with no phones, not skipped.
    declares = {"pas lu"};
    agent::service::Service s(p, retrait());
    p.pendantAttente = [&](std::uint64_t) {
      p.marque = true;
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    };
    s.executer();
    const auto m = messages(j);
    EXPECT_EQ(compte(m, c.declaration), 1) << c.declaration;
    EXPECT_EQ(compte(m, c.resultat), 1) << c.resultat;
    EXPECT_EQ(m.back(), "service: === arrete ===");
    EXPECT_EQ(p.rapports.back().sortieWin32, c.win32);
    EXPECT_EQ(p.rapports.back().sortieService, c.specifique);
    // The folder is deleted only after a complete erasure; with a key or phones left behind it
    // stays in place.
    EXPECT_EQ(p.dossiersSupprimes.size(), c.win32 == 0 ? 1u : 0u);
    if (c.illisible) {
      EXPECT_TRUE(declares.empty());
    }
  }
}

// When the mark cannot be read, the service cannot tell a removal from a plain stop, and keeps the
// identity because erasing cannot be undone. Its specific code is 2, where a failed erasure gives
// 1.
TEST_F(Supervision, UnreadableDeletionMarkLeavesTheIdentity) {
  poste.existe = true;
  executer([this](int n, agent::service::Service& s) {
    if (n == 1) {
      // Refused from this wait on, just before the stop, so the start has already gone through
      // normally.
      poste.gestionnaireRefuse = true;
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    }
  });
  const auto m = messages(journal);
  EXPECT_EQ(m[m.size() - 2],
            "service: retrait — suppression du service non lue : identite du poste non effacee");
  EXPECT_EQ(m.back(), "service: === arrete ===");
  EXPECT_EQ(poste.rapports.back().sortieWin32, 1066u);
  EXPECT_EQ(poste.rapports.back().sortieService, 2u);
  EXPECT_TRUE(ordre.empty());
}

// The handler is called without running the service main, so it must cope with a service that has
// neither loop nor worker. An unknown session event is still logged and answered with 0; a control
// that is not accepted gets 120.
TEST_F(Supervision, HandlerAnswersAndPowerLines) {
  agent::service::Service s(poste, retrait());
  EXPECT_EQ(s.gestionnaire(2, 0, std::nullopt), 120u);  // pause: not accepted
  EXPECT_EQ(s.gestionnaire(agent::service::kControleAlimentation, 4, std::nullopt), 0u);
  EXPECT_EQ(s.gestionnaire(agent::service::kControleAlimentation, 18, std::nullopt), 0u);
  // Three power events give two log lines: one of them is passed over in silence, yet it is
  // answered with 0 like the others.
  EXPECT_EQ(s.gestionnaire(agent::service::kControleAlimentation, 10, std::nullopt), 0u);
  EXPECT_EQ(s.gestionnaire(agent::service::kControleSession, 42, 7u), 0u);
  EXPECT_EQ(s.gestionnaire(agent::service::kControleInterroger, 0, std::nullopt), 0u);
  const auto m = messages(journal);
  const std::vector<std::string> attendu = {
      "ouvrier: en marche",
      "service: alimentation — mise en veille",
      "service: alimentation — reveil",
      "service: session evenement inconnu — numero 7, evenement 42",
  };
  EXPECT_EQ(m, attendu);
  EXPECT_TRUE(poste.ouvriers.empty());  // no loop event yet: no worker
  ASSERT_EQ(poste.rapports.size(), 1u);
  EXPECT_EQ(poste.rapports[0].pointDeControle, 1u);  // neither running nor stopped
}

TEST_F(Supervision, InterrogateWhileRunningRepeatsTheRunningReport) {
  poste.existe = true;
  executer([](int n, agent::service::Service& s) {
    if (n == 1) {
      s.gestionnaire(agent::service::kControleInterroger, 0, std::nullopt);
      const auto st = s.statut();
      EXPECT_EQ(st.etat, kEnMarche);
      EXPECT_EQ(st.controles, 0x1C1u);
      s.gestionnaire(agent::service::kControleArret, 0, std::nullopt);
    }
  });
}

// Without the event that ends its loop, the service could not be stopped, so it gives up first: a
// single report, already stopped, with no starting state before it and no worker launched.
TEST_F(Supervision, NoLoopEventNoService) {
  poste.arretRefuse = true;
  agent::service::Service s(poste, retrait());
  s.executer();
  EXPECT_TRUE(poste.ouvriers.empty());
  ASSERT_EQ(poste.rapports.size(), 1u);
  EXPECT_EQ(poste.rapports[0].etat, kArrete);
  EXPECT_EQ(poste.rapports[0].sortieWin32, 1066u);
}

// --- installation and removal, in the administrator's process

class Installation : public ::testing::Test {
 protected:
  test::JournalDepuis journal;
  test::FauxService poste;
};

// Installing is repeatable: the second call finds the service and updates it instead of creating
// another. The registered line quotes the path and ends in --service, where a worker's line ends
// in --session.
TEST_F(Installation, CreatesThenUpdates) {
  EXPECT_TRUE(agent::service::installer(poste));
  EXPECT_EQ(poste.creations, 1);
  EXPECT_EQ(poste.ligneEnregistree, L"\"C:\\Program Files\\Orvane\\orvane-agent.exe\" --service");
  EXPECT_EQ(poste.demarrages, 1);
  // Again while it runs: updated, and the running service stays.
  poste.t += 1000;
  EXPECT_TRUE(agent::service::installer(poste));
  EXPECT_EQ(poste.creations, 1);
  EXPECT_EQ(poste.reconfigurations, 1);
  const auto m = messages(journal);
  const std::vector<std::string> attendu = {"service: enregistre et demarre",
                                            "service: deja present, configuration mise a jour"};
  EXPECT_EQ(m, attendu);
  EXPECT_EQ(poste.ouverts, 0);
}

TEST_F(Installation, ReinstallOverAServiceMarkedForDeletionFails) {
  poste.existe = true;
  poste.marque = true;
  EXPECT_FALSE(agent::service::installer(poste));
  EXPECT_EQ(messages(journal),
            std::vector<std::string>{"service: deja present, mise a jour refusee (1072)"});
  // Wine refuses the opening itself: the creation is then refused the same.
  poste.ouvertureMarqueeRefusee = true;
  // Begins after the first refusal has been logged, so the list compared below holds only the
  // second attempt's line.
  test::JournalDepuis j2;
  EXPECT_FALSE(agent::service::installer(poste));
  EXPECT_EQ(messages(j2), std::vector<std::string>{"service: creation refusee (1072)"});
  EXPECT_EQ(poste.ouverts, 0);
}

// A refused start makes the whole installation fail, even though the creation or update before it
// went through. The refusal is then the sole line, with no success line ahead of it.
TEST_F(Installation, RefusalsAreFailures) {
  struct Cas {
    std::function<void(test::FauxService&)> regler;
    std::string ligne;
  };
  const std::vector<Cas> cas = {
      {[](test::FauxService& p) { p.gestionnaireRefuse = true; },
       "service: gestionnaire inaccessible (5) — droits insuffisants ?"},
      {[](test::FauxService& p) { p.erreurCreation = 1073; }, "service: creation refusee (1073)"},
      {[](test::FauxService& p) { p.erreurDemarrage = 1053; }, "service: demarrage refuse (1053)"},
      {[](test::FauxService& p) {
         p.existe = true;
         p.erreurDemarrage = 1058;
       },
       "service: demarrage refuse (1058)"},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    test::FauxService p;
    c.regler(p);
    EXPECT_FALSE(agent::service::installer(p)) << c.ligne;
    EXPECT_EQ(messages(j), std::vector<std::string>{c.ligne});
    EXPECT_EQ(p.ouverts, 0);
  }
}

// The checks run before the service manager is changed: first the path, then who may write to the
// program, then the data folder. Each failure ends the installation with one line.
TEST_F(Installation, NothingIsRegisteredFromAPathOrAProgramThatCannotBeTrusted) {
  struct Cas {
    const char* nom;
    std::function<void(test::FauxService&)> regler;
    std::string ligne;
    // How often securing the data folder was attempted: 0 when an earlier check has already
    // refused, 1 when that step itself fails.
    int securisations;
  };
  const std::vector<Cas> cas = {
      {"a path the system cannot give (too long for a fixed buffer)",
       [](test::FauxService& p) { p.chemin.clear(); },
       "service: chemin de l'executable illisible \xe2\x80\x94 installation refusee", 0},
      {"a folder users may write in",
       [](test::FauxService& p) { p.refusExecutable = "C:\\Outils : ecriture permise a S-1-5-32-545"; },
       "service: installation refusee, executable modifiable par un autre compte que SYSTEM et "
       "Administrateurs : C:\\Outils : ecriture permise a S-1-5-32-545",
       0},
      {"a data folder that cannot be secured",
       [](test::FauxService& p) { p.donneesSecurisees = false; },
       "service: installation refusee, dossier de donnees non securise", 1},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    test::FauxService p;
    c.regler(p);
    EXPECT_FALSE(agent::service::installer(p)) << c.nom;
    EXPECT_EQ(messages(j), std::vector<std::string>{c.ligne}) << c.nom;
    EXPECT_EQ(p.creations + p.reconfigurations + p.demarrages, 0) << c.nom;
    EXPECT_EQ(p.securisations, c.securisations) << c.nom;
    EXPECT_EQ(p.ouverts, 0) << c.nom;
  }
  // A path of any length is judged and registered whole.
  test::FauxService p;
  // 300 letters go beyond the classic 260-character path limit of Windows, so a fixed buffer of
  // that size would cut the path and a different one would be judged or registered.
  p.chemin = L"C:\\" + std::wstring(300, L'a') + L"\\orvane-agent.exe";
  EXPECT_TRUE(agent::service::installer(p));
  EXPECT_EQ(p.cheminsJuges, std::vector<std::wstring>{p.chemin});
  EXPECT_EQ(p.ligneEnregistree, L"\"" + p.chemin + L"\" --service");
  EXPECT_EQ(p.securisations, 1);
}

// Nothing to remove counts as success, so a removal may be repeated without harm.
TEST_F(Installation, RemovalWithoutServiceIsTrueAndSilent) {
  EXPECT_TRUE(agent::service::retirer(poste));
  EXPECT_TRUE(messages(journal).empty());
}

// The erasure is done by the service process as it stops, so a stopped service is first started.
// It is marked before the stop is sent, since it looks for the mark while stopping.
TEST_F(Installation, RemovalStartsAStoppedServiceMarksAndStopsIt) {
  poste.existe = true;
  EXPECT_TRUE(agent::service::retirer(poste));
  EXPECT_EQ(poste.demarrages, 1);
  EXPECT_TRUE(poste.marque);
  EXPECT_EQ(poste.arretsEnvoyes, 1);
  EXPECT_EQ(poste.etat, kArrete);
  EXPECT_TRUE(messages(journal).empty());
  // Polled in 200 ms steps: 600 ms to run, 800 ms to stop.
  EXPECT_EQ(poste.t, 1400u);
  EXPECT_EQ(poste.ouverts, 0);
}

// Success needs three things together: the service was running, the deletion was accepted, and it
// ended with exit 0/0. The summary line gives all three, so "en marche 0, supprime 1, sortie 0/0"
// is a failure: nothing ran that could erase the identity.
TEST_F(Installation, RemovalOutcomes) {
  struct Cas {
    std::function<void(test::FauxService&)> regler;
    bool resultat;
    std::vector<std::string> lignes;
  };
  const std::vector<Cas> cas = {
      {[](test::FauxService& p) {
         p.etat = kEnMarche;
         p.sortieApresArret = 1066;
         p.specifiqueApresArret = 1;
       },
       false,
       {"service: retrait — identite du poste non effacee (en marche 1, supprime 1, sortie "
        "1066/1)"}},
      {[](test::FauxService& p) { p.erreurDemarrage = 1058; }, false,
       {"service: retrait — service arrete et non redemarre (1058) : identite du poste non "
        "effacee",
        "service: retrait — identite du poste non effacee (en marche 0, supprime 1, sortie 0/0)"}},
      {[](test::FauxService& p) { p.demarrageBloque = true; }, false,
       {"service: retrait — service redemarre sans atteindre la marche : identite du poste non "
        "effacee",
        "service: retrait — arret non constate apres 30 s"}},
      {[](test::FauxService& p) {
         p.etat = kEnMarche;
         p.erreurSuppression = 5;
       },
       false,
       {"service: retrait — suppression refusee (5)",
        "service: retrait — identite du poste non effacee (en marche 1, supprime 0, sortie 0/0)"}},
      {[](test::FauxService& p) { p.gestionnaireRefuse = true; }, false, {}},
      {[](test::FauxService& p) {
         p.marque = true;
         p.ouvertureMarqueeRefusee = true;
       },
       false,
       {"service: retrait — service non ouvert (1072)"}},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    test::FauxService p;
    p.existe = true;
    c.regler(p);
    EXPECT_EQ(agent::service::retirer(p), c.resultat);
    EXPECT_EQ(messages(j), c.lignes);
    EXPECT_EQ(p.ouverts, 0);
  }
}

}  // namespace

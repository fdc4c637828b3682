// The agent-tasks watchdog's check, schedule and restart request over fakes
// and a step clock, and its real loopback check on both targets.
#include "agent/tasks_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_session_entourage.h"
#include "port/tcp_serveur.h"

namespace {

using agent::IdentiteDuServeur;
using agent::SourcesDesTaches;

const std::string kCompte = "S-1-5-21-1004336348-1177238915-682003330-1001";
// Tests count this exact text in the journal, so it must match the logged line letter for letter.
const std::string kAverti = "tasks_watch: le port 48102 n'est pas tenu par le service des taches";

// A port that answers (or not) and a step clock of whole seconds.
class FauxSysteme final : public agent::taches::Systeme {
 public:
  bool ecoute = true;
  std::uint16_t portLocal = 50123;
  std::vector<std::uint16_t> portsSondes;
  int secondes = 0;
  std::function<void(int)> chaqueSeconde;

  // Calls pendant before returning, and only when something listens. The check can therefore ask
  // who holds the port while the probe is still under way.
  bool sonder(std::uint16_t port, const std::function<void(std::uint16_t)>& pendant) override {
    portsSondes.push_back(port);
    if (!ecoute) return false;
    pendant(portLocal);
    return true;
  }
  // No real time passes. The counter moves first, so the hook sees the second that has just ended
  // and can stop the loop there.
  void dormirUneSeconde() override {
    ++secondes;
    if (chaqueSeconde) chaqueSeconde(secondes);
  }
};

struct Sources {
  IdentiteDuServeur ecoute{true, kCompte};
  std::optional<std::string> compte = kCompte;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> appels;
  // The functions capture this and read the fields when called. A test can change ecoute or compte
  // between checks, but the Sources object must outlive what it returns.
  SourcesDesTaches brancher() {
    SourcesDesTaches s;
    s.identiteDuServeur = [this](std::uint16_t client, std::uint16_t serveur) {
      appels.push_back({client, serveur});
      return ecoute;
    };
    s.compteDuServiceInscrit = [this] { return compte; };
    return s;
  }
};

TEST(TachesControle, WhoHoldsThePortDecides) {
  struct Cas {
    const char* nom;
    IdentiteDuServeur ecoute;
    std::optional<std::string> compte;
    bool reussi;
  };
  // Differs from the registered account only in a lower-case first letter, which shows that the
  // comparison is exact.
  std::string casse = kCompte;
  casse[0] = 's';
  // Equal texts are not enough: LocalSystem and a malformed SID are refused even when the listener
  // and the registration agree. The longer SID ends in 10010 and starts with the whole registered
  // text, so a prefix comparison would let it pass.
  const std::vector<Cas> cas = {
      {"registered account", {true, kCompte}, kCompte, true},
      {"another account", {true, "S-1-5-21-1-2-3-1002"}, kCompte, false},
      {"letter case", {true, kCompte}, casse, false},
      {"unreadable listener", {false, kCompte}, kCompte, false},
      {"nothing registered", {true, kCompte}, std::nullopt, false},
      {"LocalSystem registered and listening", {true, "S-1-5-18"}, "S-1-5-18", false},
      {"invalid registered value", {true, "S-1-5-21--5"}, "S-1-5-21--5", false},
      {"longer SID", {true, kCompte + "0"}, kCompte, false},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    FauxSysteme sys;
    Sources src;
    src.ecoute = c.ecoute;
    src.compte = c.compte;
    // Fresh for each case, because a flag left set by an earlier miss would silence the warning
    // expected here.
    std::atomic<bool> averti{false};
    EXPECT_EQ(agent::taches::controler(sys, src.brancher(), averti), c.reussi) << c.nom;
    EXPECT_EQ(averti.load(), !c.reussi) << c.nom;
    EXPECT_EQ(j.occurrences(kAverti), c.reussi ? 0 : 1) << c.nom;
    ASSERT_EQ(src.appels.size(), 1u);
    // The first port is the probe's own local port and the second the one being watched, in the
    // order client then server.
    EXPECT_EQ(src.appels[0], (std::pair<std::uint16_t, std::uint16_t>{50123, 48102}));
    EXPECT_EQ(sys.portsSondes, std::vector<std::uint16_t>{48102});
  }
}

TEST(TachesControle, OneWarningPerRunOfMissesAndSilenceWhenNothingListens) {
  test::JournalDepuis j;
  FauxSysteme sys;
  Sources src;
  // Kept across all the checks below: this flag is the only memory that turns two misses in a row
  // into one warning.
  std::atomic<bool> averti{false};
  src.ecoute.sid = "S-1-5-21-9-9-9-500";
  EXPECT_FALSE(agent::taches::controler(sys, src.brancher(), averti));
  EXPECT_FALSE(agent::taches::controler(sys, src.brancher(), averti));
  EXPECT_EQ(j.occurrences(kAverti), 1);
  // Nothing listening: a miss that neither logs nor touches the warning.
  sys.ecoute = false;
  EXPECT_FALSE(agent::taches::controler(sys, src.brancher(), averti));
  EXPECT_TRUE(averti.load());
  sys.ecoute = true;
  src.ecoute.sid = kCompte;
  // A success clears the flag, so the next foreign listener is reported again and the count
  // reaches 2.
  EXPECT_TRUE(agent::taches::controler(sys, src.brancher(), averti));
  EXPECT_FALSE(averti.load());
  src.ecoute.sid = "S-1-5-21-9-9-9-500";
  EXPECT_FALSE(agent::taches::controler(sys, src.brancher(), averti));
  EXPECT_EQ(j.occurrences(kAverti), 2);
  // A local port that could not be read leaves the identity unreadable.
  sys.portLocal = 0;
  src.ecoute.sid = kCompte;
  // Emptied so that the check below proves the identity was not even asked for when the local port
  // is 0.
  src.appels.clear();
  EXPECT_FALSE(agent::taches::controler(sys, src.brancher(), averti));
  EXPECT_TRUE(src.appels.empty());
  // Unwired sources fail every check.
  sys.portLocal = 50123;
  // Calling an empty std::function throws, so reaching false here means the check looked before
  // calling.
  EXPECT_FALSE(agent::taches::controler(sys, SourcesDesTaches{}, averti));
}

// Runs the loop on a step clock; `reponses` gives each check's outcome in
// turn (then false); the loop stops at `fin` seconds.
struct Deroulement {
  // Both lists hold the step clock's second at which a check or a restart request took place.
  std::vector<int> controles, relances;
};
// The loop runs in this thread and ends only through arret, which the clock's hook sets, so the
// number of checks follows from fin alone. An empty list of answers makes each check a miss.
Deroulement derouler(std::vector<bool> reponses, int fin, bool relanceReussie = true) {
  FauxSysteme sys;
  std::atomic<bool> arret{false};
  Deroulement d;
  sys.chaqueSeconde = [&](int s) {
    if (s >= fin) arret.store(true);
  };
  std::size_t i = 0;
  agent::taches::boucle(
      sys, arret,
      [&] {
        d.controles.push_back(sys.secondes);
        // Indexing a vector<bool> yields a proxy object, and the cast turns it into a plain bool
        // for the return value.
        return i < reponses.size() ? static_cast<bool>(reponses[i++]) : false;
      },
      [&] {
        d.relances.push_back(sys.secondes);
        return relanceReussie;
      });
  return d;
}

TEST(TachesBoucle, ThirtyThenTwentyAndARestartAfterThreeMisses) {
  test::JournalDepuis j;
  const Deroulement d = derouler({}, 160);
  // Misses at 30, 50 and 70 bring a restart at 70. The next check comes 45 seconds later, at 115,
  // and the third miss of the new count falls at 155.
  EXPECT_EQ(d.controles, (std::vector<int>{30, 50, 70, 115, 135, 155}));
  EXPECT_EQ(d.relances, (std::vector<int>{70, 155}));
  EXPECT_EQ(j.occurrences("tasks_watch: agent-tasks muet, relance de la tache planifiee"), 2);
  EXPECT_EQ(j.occurrences("tasks_watch: relance demandee"), 2);
}

TEST(TachesBoucle, ASuccessRestartsTheCountAndAFailedRestartIsLogged) {
  test::JournalDepuis j;
  const Deroulement d = derouler({false, false, true, false, false, false}, 160, false);
  // The success at 70 wipes out the two misses before it, so the third miss in a row comes at 130.
  // No check at 150 shows that a refused restart is also followed by the longer wait.
  EXPECT_EQ(d.controles, (std::vector<int>{30, 50, 70, 90, 110, 130}));
  EXPECT_EQ(d.relances, std::vector<int>{130});
  EXPECT_EQ(j.occurrences("tasks_watch: relance impossible"), 1);
}

TEST(TachesBoucle, AgentTasksUpMeansNoLine) {
  test::JournalDepuis j;
  // Twenty answers are more than the nine checks made, so the list never runs out into misses. The
  // next check would come at 210, after the stop.
  const Deroulement d = derouler(std::vector<bool>(20, true), 200);
  EXPECT_EQ(d.controles.size(), 9u);  // 30, 50, ... 190
  EXPECT_TRUE(d.relances.empty());
  EXPECT_TRUE(j.nouveau().empty());
}

TEST(TachesBoucle, StopEndsEveryWait) {
  // During the first wait, a check wait and the wait after a restart.
  for (int fin : {3, 40, 80}) {
    const Deroulement d = derouler({}, fin);
    EXPECT_EQ(d.controles.empty(), fin < 30) << fin;
    EXPECT_LE(d.relances.size(), 1u);
  }
  const Deroulement d = derouler({}, 80);
  // The stop at 80 falls into the wait that follows the restart at 70, so the check due at 115
  // never happens.
  EXPECT_EQ(d.controles, (std::vector<int>{30, 50, 70}));
}

class FauxLanceur final : public agent::taches::Lanceur {
 public:
  std::wstring dossier = L"C:\\Windows\\system32";
  Issue issue = Issue::fini;
  std::uint32_t code = 0;
  std::vector<agent::taches::Commande> lancees;
  std::uint32_t delai = 0;
  std::wstring dossierSysteme() override { return dossier; }
  Issue lancer(const agent::taches::Commande& c, std::uint32_t delaiMs,
               std::uint32_t& sortie) override {
    lancees.push_back(c);
    delai = delaiMs;
    // When nothing was started the caller's exit code is left untouched, so it must look at the
    // outcome before the code.
    if (issue != Issue::nonLance) sortie = code;
    return issue;
  }
};

TEST(TachesRelance, SchtasksByFullPathFromTheSystemFolder) {
  FauxLanceur l;
  EXPECT_TRUE(agent::taches::demanderLeService(l));
  ASSERT_EQ(l.lancees.size(), 1u);
  EXPECT_EQ(l.lancees[0].application, L"C:\\Windows\\system32\\schtasks.exe");
  EXPECT_EQ(l.lancees[0].ligne, L"schtasks /run /tn OrvaneTasks");
  EXPECT_EQ(l.delai, 15000u);
  // A folder that already ends in a backslash must not get a second one.
  l.dossier = L"D:\\Win\\";
  EXPECT_TRUE(agent::taches::demanderLeService(l));
  EXPECT_EQ(l.lancees[1].application, L"D:\\Win\\schtasks.exe");
}

TEST(TachesRelance, OutcomesOfTheRequest) {
  using Issue = agent::taches::Lanceur::Issue;
  // Success needs both a finished run and code 0: a run that takes too long fails although its
  // code is 0. The failure line is logged only when nothing could be started.
  struct Cas {
    std::wstring dossier;
    Issue issue;
    std::uint32_t code;
    bool resultat;
    bool ligneEchec;
  } cas[] = {
      {L"C:\\Windows\\system32", Issue::fini, 1, false, false},
      {L"C:\\Windows\\system32", Issue::tropLong, 0, false, false},
      {L"C:\\Windows\\system32", Issue::nonLance, 0, false, true},
      // No system folder: nothing is started from anywhere else.
      {L"", Issue::fini, 0, false, true},
  };
  for (const auto& c : cas) {
    test::JournalDepuis j;
    FauxLanceur l;
    l.dossier = c.dossier;
    l.issue = c.issue;
    l.code = c.code;
    EXPECT_EQ(agent::taches::demanderLeService(l), c.resultat);
    EXPECT_EQ(j.occurrences("tasks_watch: echec du lancement de schtasks"), c.ligneEchec ? 1 : 0);
    // With no system folder the launcher is not called at all, although this fake would have
    // reported success.
    EXPECT_EQ(l.lancees.empty(), c.dossier.empty());
  }
}

// The real loopback check reads the client port of its own, still open
// connection: the listener's side of it can be accepted while the server's
// identity is asked, and nothing listening any more is a miss.
TEST(TachesDuPoste, TheCheckReadsTheClientPortOfItsOwnConnection) {
  int erreur = 0;
  port::SocketTcp ecoute = port::ecouter(0x7F000001u, 0, erreur);
  ASSERT_TRUE(ecoute.valide()) << erreur;
  const std::uint16_t p = port::portLocal(ecoute);
  ASSERT_NE(p, 0);

  std::uint16_t vuClient = 0, vuServeur = 0, accepte = 0;
  agent::SourcesDesTaches src;
  src.identiteDuServeur = [&](std::uint16_t c, std::uint16_t s) {
    vuClient = c;
    vuServeur = s;
    port::Pair pair;
    // Accepting inside the callback gives the client port as the listener sees it. If that fails,
    // accepte stays 0 and the comparison below fails, since vuClient must not be 0.
    if (port::accepter(ecoute, pair).valide()) accepte = pair.port;
    return agent::IdentiteDuServeur{true, "S-1-5-21-1-2-3-1001"};
  };
  src.compteDuServiceInscrit = [] { return std::optional<std::string>("S-1-5-21-1-2-3-1001"); };
  std::atomic<bool> averti{false};
  // The last argument replaces port 48102, which the checks above use when it is left out.
  EXPECT_TRUE(agent::taches::controler(agent::taches::systemeDuPoste(), src, averti, p));
  EXPECT_EQ(vuServeur, p);
  EXPECT_NE(vuClient, 0);
  EXPECT_EQ(vuClient, accepte);
  // With the listener closed the same call has nothing to connect to and must report a miss.
  ecoute.fermer();
  EXPECT_FALSE(agent::taches::controler(agent::taches::systemeDuPoste(), src, averti, p));
}

}  // namespace

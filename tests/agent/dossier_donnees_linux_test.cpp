// The data-folder check end to end through the Linux stand-in, where root
// plays LocalSystem and the uid is the owner. These tests change owners, so
// they need root; as another user they are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "agent/dossier_donnees.h"
#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "support.h"

namespace {

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" is
// found once in "aaa". The motif must not be empty, or i would never move forward.
std::size_t occurrences(const std::string& texte, const std::string& motif) {
  std::size_t n = 0;
  for (std::size_t i = 0; (i = texte.find(motif, i)) != std::string::npos; i += motif.size()) ++n;
  return n;
}

class DossierDonneesRacine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play LocalSystem";
    // Must run before a test points ProgramData at its own folder: the path is settled once per
    // process, and a first call made later could choose it from a folder that goes away with the
    // test.
    cheminJournalAgent();  // the log stays where the test binary put it
  }
  test::DossierTemporaire programData;
};

TEST_F(DossierDonneesRacine, PlantedFolderIsRefusedAndSaidOnce) {
  test::VariableEnvironnement pd("ProgramData", programData.chemin().string());
  const auto dossier = programData / "Orvane";
  // Made the way the system account makes it, so the change of owner below is the one thing that
  // can cause the refusal.
  ASSERT_TRUE(agent::creerDossierProtege(dossier));
  test::ecrireFichier(dossier / "relay.conf", "host=plante\n");

  // A user made the folder: the system account ignores what it holds.
  ASSERT_EQ(::chown(dossier.c_str(), 1000, 1000), 0);
  // The log is shared by the tests of this process, so only the text added after this point is
  // counted. Two loads are refused and must add one line between them.
  const std::string avant = test::lireFichier(cheminJournalAgent());
  EXPECT_EQ(agent::loadRelayConfig().host, "");
  EXPECT_EQ(agent::loadRelayConfig().host, "");
  const std::string ajoute = test::lireFichier(cheminJournalAgent()).substr(avant.size());
  EXPECT_EQ(occurrences(ajoute, "donnees: dossier "), 1u) << ajoute;
  EXPECT_NE(ajoute.find("proprietaire 1000"), std::string::npos) << ajoute;

  // Back in the system's hands, it is trusted again.
  ASSERT_EQ(::chown(dossier.c_str(), 0, 0), 0);
  // The verdict is worked out again at each load; only the message is held back after the first
  // time. A remembered refusal would still give an empty host here.
  EXPECT_EQ(agent::loadRelayConfig().host, "plante");
  EXPECT_TRUE(agent::dossierDonneesDeConfiance());
}

TEST_F(DossierDonneesRacine, LinkToASystemFolderIsRefused) {
  test::VariableEnvironnement pd("ProgramData", programData.chemin().string());
  test::DossierTemporaire ailleurs;  // owned by root, like a system folder users can write to
  test::ecrireFichier(ailleurs / "relay.conf", "host=par-le-lien\n");
  std::filesystem::create_directory_symlink(ailleurs.chemin(), programData / "Orvane");

  // The examination has to report the link itself. Seen through it, the target belongs to root,
  // and the owner alone would give no reason to refuse.
  const agent::EtatDossier etat = agent::examinerDossier(programData / "Orvane");
  EXPECT_TRUE(etat.existe && etat.lien);
  EXPECT_FALSE(agent::dossierDonneesDeConfiance());
  EXPECT_EQ(agent::loadRelayConfig().host, "");
}

TEST_F(DossierDonneesRacine, ProtectedFolderModeDoesNotFollowTheUmask) {
  // With a umask of 0, a mode that counted on it to remove write bits would come out too wide. The
  // old value goes back before the first ASSERT, which returns early on failure and would leave
  // the whole process with 0.
  const mode_t ancien = ::umask(0);
  const auto dossier = programData / "Orvane";
  const bool cree = agent::creerDossierProtege(dossier);
  ::umask(ancien);
  ASSERT_TRUE(cree);
  struct stat st;
  ASSERT_EQ(::stat(dossier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(agent::creerDossierProtege(dossier));  // already there
}

TEST_F(DossierDonneesRacine, MissingFolderIsNotTrustedAndNotReported) {
  test::VariableEnvironnement pd("ProgramData", programData.chemin().string());
  const std::string avant = test::lireFichier(cheminJournalAgent());
  EXPECT_FALSE(agent::dossierDonneesDeConfiance());
  // An absent folder is refused like a planted one, but it is an ordinary state, so the log must
  // not grow by a single byte.
  EXPECT_EQ(test::lireFichier(cheminJournalAgent()).size(), avant.size());
}

}  // namespace

namespace {

// The log's folder is chosen once per process, so each situation runs in a
// child: it logs one line and writes where its log went.
ORVANE_ENFANT(journal_une_ligne) {
  // lancer passes the uid even when it has none to give, so an empty second argument means that
  // the child stays root.
  if (args.size() > 1 && !args[1].empty()) {
    // An ordinary user's agent: this account is not the system's.
    const auto uid = static_cast<uid_t>(std::stoul(args[1]));
    // The group goes first: once the uid is given up, the process no longer has the right to
    // change its gid. Exit code 3 tells the parent that the switch failed, rather than letting the
    // child log as root.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  }
  agentLog("une ligne");
  test::ecrireFichier(args[0], cheminJournalAgent().string());
  return 0;
}

class JournalDuSysteme : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play LocalSystem";
    ::chmod(racine.chemin().c_str(), 0755);
    // The data folder itself is not made here: each test creates it in the state it wants to
    // check.
    std::filesystem::create_directories(local);
    std::filesystem::create_directories(programData);
  }
  // The log path the child used, and the child's exit code.
  std::string lancer(const std::string& uid = "") {
    const auto sortie = racine / "chemin.txt";
    // The result file stays in place between calls, so the path returned means something only when
    // code is 0. Both folders are passed in the child's environment, which leaves the parent's own
    // choice of log untouched.
    test::Enfant e("journal_une_ligne", {sortie.string(), uid},
                   {{"ProgramData", programData.string()}, {"LOCALAPPDATA", local.string()}});
    code = e.attendre();
    return std::filesystem::exists(sortie) ? test::lireFichier(sortie) : std::string();
  }
  // Members are initialised in the order they are declared, so racine has to stay ahead of the
  // paths built from it, and programData ahead of donnees.
  test::DossierTemporaire racine;
  const std::filesystem::path programData = racine / "pd";
  const std::filesystem::path local = racine / "local";
  const std::filesystem::path donnees = programData / "Orvane";
  int code = -1;
};

TEST_F(JournalDuSysteme, UntrustedDataFolderSendsTheLogToTheSystemsOwnFolder) {
  struct Cas {
    const char* nom;
    std::function<void(const std::filesystem::path&)> planter;
    const char* raison;
  };
  const Cas cas[] = {
      {"made by a user", [](const std::filesystem::path& d) { ASSERT_EQ(::chown(d.c_str(), 1000, 1000), 0); },
       "proprietaire 1000, ni SYSTEM ni Administrateurs"},
      {"others may write in it", [](const std::filesystem::path& d) { ASSERT_EQ(::chmod(d.c_str(), 0777), 0); },
       "ecriture permise a tous"},
      {"a group may write in it",
       [](const std::filesystem::path& d) {
         // The owner stays root and only the group changes, so the refusal rests on the group's
         // write bit alone, and gid 1000 is named as g1000.
         ASSERT_EQ(::chown(d.c_str(), 0, 1000), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0775), 0);
       },
       "ecriture permise a g1000"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::filesystem::remove_all(donnees);
    // A log left by the previous case would already hold a notice, and the count of one below
    // would no longer speak for this run.
    std::filesystem::remove_all(local / "Orvane");
    ASSERT_TRUE(agent::creerDossierProtege(donnees));
    // A failed ASSERT inside planter leaves only the lambda, not this loop; the test is still
    // marked as failed, but the rest of the case runs.
    c.planter(donnees);
    const std::string chemin = lancer();
    ASSERT_EQ(code, 0);
    EXPECT_EQ(chemin, (local / "Orvane" / "agent.log").string());
    EXPECT_FALSE(std::filesystem::exists(donnees / "agent.log"));
    const std::string journal = test::lireFichier(chemin);
    const std::string avis = "journal: dossier " + donnees.string() + " : " + c.raison + " — journal ecrit ici\r\n";
    // substr throws when its start lies past the end, so the length is checked first. The first 20
    // characters are left out of the comparison, and the notice must follow them directly, ahead
    // of the child's own line.
    ASSERT_GT(journal.size(), 20u);
    EXPECT_EQ(journal.substr(20, avis.size()), avis) << journal;
    EXPECT_EQ(occurrences(journal, "journal: dossier "), 1u);
    EXPECT_NE(journal.find("une ligne\r\n"), std::string::npos);
  }
}

TEST_F(JournalDuSysteme, TrustedDataFolderKeepsTheLogAndSaysNothing) {
  ASSERT_TRUE(agent::creerDossierProtege(donnees));
  const std::string chemin = lancer();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(chemin, (donnees / "agent.log").string());
  const std::string journal = test::lireFichier(chemin);
  EXPECT_EQ(journal.find("journal: dossier"), std::string::npos);
  EXPECT_NE(journal.find("une ligne\r\n"), std::string::npos);
}

TEST_F(JournalDuSysteme, LinksInPlaceOfTheLogAreNotWrittenThrough) {
  ASSERT_TRUE(agent::creerDossierProtege(donnees));
  // A hard link cannot cross file systems, so the target lies under the same root as the data
  // folder, but outside it.
  const auto cible = racine / "fichier-du-systeme";
  for (const bool symbolique : {true, false}) {
    SCOPED_TRACE(symbolique ? "symbolic link" : "hard link");
    // On the second pass the name may still be taken, and creating a link over an existing name
    // fails. remove takes away the name itself, not the file that a symbolic link points to.
    std::filesystem::remove(donnees / "agent.log");
    test::ecrireFichier(cible, "intact\n");
    if (symbolique)
      std::filesystem::create_symlink(cible, donnees / "agent.log");
    else
      std::filesystem::create_hard_link(cible, donnees / "agent.log");
    lancer();
    ASSERT_EQ(code, 0);
    // The test does not say where the line goes instead. It asks only that the child ends normally
    // and that the file behind the link keeps its content.
    EXPECT_EQ(test::lireFichier(cible), "intact\n");
  }
}

TEST_F(JournalDuSysteme, OrdinaryAgentLogsInItsOwnFolderWhenTheServiceMadeTheDataFolder) {
  ASSERT_TRUE(agent::creerDossierProtege(donnees));  // Users may read, not write
  test::ecrireFichier(donnees / "relay.conf", "host=protege\n");
  // Root made this folder in SetUp; without the change of owner, uid 1000 could not create Orvane
  // in it and would have nowhere to log.
  ASSERT_EQ(::chown(local.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(racine.chemin().c_str(), 01777), 0);  // where the child says where it logged
  const std::string chemin = lancer("1000");
  ASSERT_EQ(code, 0);
  EXPECT_EQ(chemin, (local / "Orvane" / "agent.log").string());
  EXPECT_NE(test::lireFichier(chemin).find("une ligne\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(donnees / "agent.log"));
  EXPECT_EQ(test::lireFichier(donnees / "relay.conf"), "host=protege\n");

  // A folder it may write in (its own, as before any service) keeps its log.
  std::filesystem::remove_all(donnees);
  ASSERT_TRUE(agent::creerDossierProtege(donnees));
  ASSERT_EQ(::chown(donnees.c_str(), 1000, 1000), 0);
  EXPECT_EQ(lancer("1000"), (donnees / "agent.log").string());
}

}  // namespace

namespace {

// The installer's securing of the data folder, then what the system
// account reads there, for every order in which the folder can come about.
// The user's agent runs as a child under uid 1000.
ORVANE_ENFANT(agent_d_usager) {
  const auto uid = static_cast<uid_t>(std::stoul(args[0]));
  // The identity changes before the first log line, because that line is what brings the folder
  // into being, and the folder must then belong to the user. The gid goes first, while the process
  // may still change it.
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  agentLog("agent d'un usager");
  return 0;
}

// Holds a ProgramData of its own, in which each case stages a past before the folder is secured.
// The members are public because the cases reach them through a SecurisationDuDossier&: a test
// body belongs to a derived class, which may not use protected members through a reference to its
// base.
class SecurisationDuDossier : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play LocalSystem";
    cheminJournalAgent();
    ::chmod(racine.chemin().c_str(), 0755);
    std::filesystem::create_directories(programData);
    prepare();
  }
  // Any user may create a folder in %ProgramData%.
  void prepare() { ::chmod(programData.c_str(), 01777); }
  void agentDUsager() {
    test::Enfant e("agent_d_usager", {"1000"},
                   {{"ProgramData", programData.string()}, {"LOCALAPPDATA", (racine / "local").string()}});
    ASSERT_EQ(e.attendre(), 0);
  }
  // What relay.conf gives the system account after the install.
  std::string hoteLu() {
    test::VariableEnvironnement pd("ProgramData", programData.string());
    // The variable is given no value for the length of the call, so a host set on the test machine
    // cannot be mistaken for what the file says.
    test::VariableEnvironnement h("ORVANE_RELAY_HOST", std::nullopt);
    return agent::loadRelayConfig().host;
  }
  // The mode is set after the file is written, since the umask cuts the mode given at creation:
  // with the usual 022, 0666 would end as 0644. It is static so that lambdas which capture nothing
  // can call it.
  static void ecrireA(const std::filesystem::path& f, const std::string& texte, uid_t uid, mode_t mode) {
    test::ecrireFichier(f, texte);
    ASSERT_EQ(::chown(f.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
  }
  test::DossierTemporaire racine;
  const std::filesystem::path programData = racine / "pd";
  const std::filesystem::path donnees = programData / "Orvane";
  // The first name used for what is put aside. If a second run put something aside again,
  // Orvane.ecarte-2 would appear next to it.
  const std::filesystem::path ecarte = programData / "Orvane.ecarte-1";
};

TEST_F(SecurisationDuDossier, EveryOrderEndsInAFolderTheSystemTrusts) {
  struct Cas {
    const char* nom;
    std::function<void(SecurisationDuDossier&)> avant;
    std::string hote;                   // what the system account reads afterwards
    std::vector<std::string> ecartes;   // what stays aside, in Orvane.ecarte-1
  };
  const Cas cas[] = {
      {"clean machine", [](SecurisationDuDossier&) {}, "", {}},
      {"the service made it",
       [](SecurisationDuDossier& t) {
         ASSERT_TRUE(agent::creerDossierProtege(t.donnees));
         ecrireA(t.donnees / "relay.conf", "host=du-service\n", 0, 0644);
       },
       "du-service", {}},
      {"a user's agent ran first",
       [](SecurisationDuDossier& t) {
         // Runs a real child rather than a staged folder, so the owner and mode are those the
         // agent itself gives when it comes first.
         t.agentDUsager();
         ASSERT_TRUE(std::filesystem::exists(t.donnees / "agent.log"));
       },
       "", {"agent.log"}},
      {"planted by a user, with a configuration and a link",
       [](SecurisationDuDossier& t) {
         ASSERT_EQ(::mkdir(t.donnees.c_str(), 0755), 0);
         ASSERT_EQ(::chown(t.donnees.c_str(), 1000, 1000), 0);
         ecrireA(t.donnees / "relay.conf", "host=plante\n", 1000, 0644);
         test::ecrireFichier(t.racine / "cible", "host=par-le-lien\n");
         std::filesystem::create_symlink(t.racine / "cible", t.donnees / "relay-empreinte.conf");
       },
       "", {"relay.conf", "relay-empreinte.conf"}},
      {"an older install left it open to users",
       [](SecurisationDuDossier& t) {
         ASSERT_EQ(::mkdir(t.donnees.c_str(), 0755), 0);
         // The umask would cut these bits from the mode given to mkdir, so they are set
         // separately. The folder still belongs to root: it is the open mode, not the owner, that
         // makes it need replacing.
         ASSERT_EQ(::chmod(t.donnees.c_str(), 01777), 0);
         ecrireA(t.donnees / "relay.conf", "host=ancien\n", 0, 0644);
         ecrireA(t.donnees / "sorties-coupees.txt", "x\n", 1000, 0644);
         // Root owns this file, but anyone may write in it, so it stays aside with the user's one.
         // relay.conf, which is root's with mode 0644, is carried over, and the host read
         // afterwards is "ancien".
         ecrireA(t.donnees / "encodage.conf", "chaine=x\n", 0, 0666);
       },
       "ancien", {"encodage.conf", "sorties-coupees.txt"}},
      {"a file in the folder's place",
       [](SecurisationDuDossier& t) { ecrireA(t.donnees, "host=fichier\n", 1000, 0644); }, "", {}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    // The whole of programData goes, not just the data folder, so that the numbering of what is
    // put aside starts again at 1 for each case.
    std::filesystem::remove_all(programData);
    std::filesystem::create_directories(programData);
    prepare();
    c.avant(*this);
    ASSERT_TRUE(agent::securiserDossierDonnees(donnees));
    EXPECT_EQ(agent::jugerDossier(std::nullopt, agent::examinerDossier(donnees)),
              agent::Jugement::accepte);
    EXPECT_EQ(hoteLu(), c.hote);
    std::vector<std::string> restes;
    // When nothing was put aside, or when what was put aside is not a folder, the list stays
    // empty.
    if (std::filesystem::is_directory(ecarte))
      for (const auto& e : std::filesystem::directory_iterator(ecarte)) {
        const std::string n = e.path().filename().string();
        // A name that also exists in the new folder was carried over, so it does not count as left
        // behind, even if a copy remains here.
        if (!std::filesystem::exists(donnees / n)) restes.push_back(n);
      }
    // Directory iteration follows no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(restes.begin(), restes.end());
    std::vector<std::string> attendus = c.ecartes;
    std::sort(attendus.begin(), attendus.end());
    EXPECT_EQ(restes, attendus);
    // Nothing that was aside reaches the new folder through a link.
    EXPECT_FALSE(std::filesystem::is_symlink(donnees / "relay-empreinte.conf"));
    // A second install changes nothing.
    ASSERT_TRUE(agent::securiserDossierDonnees(donnees));
    EXPECT_FALSE(std::filesystem::exists(programData / "Orvane.ecarte-2"));
  }
}

TEST_F(SecurisationDuDossier, TheFolderIsCreatedProtectedBySystemAndAdministratorsOnly) {
  // The user's agent, first on the machine, makes the folder its own way.
  agentDUsager();
  struct stat st;
  ASSERT_EQ(::stat(donnees.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // Removed so that the next call has to create the folder; otherwise it would find the one that
  // uid 1000 owns, and the checks below would say nothing about a new one.
  std::filesystem::remove_all(donnees);
  // The system account (or an administrator) makes it protected.
  agent::creerDossierDonnees(donnees);
  ASSERT_EQ(::stat(donnees.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace

namespace {

// LocalSystem must not run a program that someone else may replace.
TEST(ExecutableDeConfiance, APlantedWritableFolderIsRefusedAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play LocalSystem";
  test::DossierTemporaire racine;
  const auto dossier = racine / "Orvane";
  ASSERT_EQ(::mkdir(dossier.c_str(), 0755), 0);
  const auto exe = dossier / "orvane-agent.exe";
  test::ecrireFichier(exe, "MZ");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  // The starting point: root owns both, with mode 0755, and the empty string means no refusal.
  // Without this check, a refusal that had nothing to do with the planted change could go
  // unnoticed.
  EXPECT_EQ(agent::refusDeLExecutable(exe), "");

  struct Cas {
    const char* nom;
    std::function<void()> planter;
    std::string refus;
  };
  // The message begins with the path at fault, which tells a refused folder from a refused
  // executable. The 0757 case leaves the group without write access, so only the bit for others is
  // at stake.
  const Cas cas[] = {
      {"folder any user may write in", [&] { ::chmod(dossier.c_str(), 0777); },
       dossier.string() + " : ecriture permise a tous"},
      {"folder a group may write in", [&] {
         ::chown(dossier.c_str(), 0, 1000);
         ::chmod(dossier.c_str(), 0775);
       }, dossier.string() + " : ecriture permise a g1000"},
      {"folder of a user", [&] { ::chown(dossier.c_str(), 1000, 1000); },
       dossier.string() + " : proprietaire 1000, ni SYSTEM ni Administrateurs"},
      {"executable others may write", [&] { ::chmod(exe.c_str(), 0757); },
       exe.string() + " : ecriture permise a tous"},
      {"executable of a user", [&] { ::chown(exe.c_str(), 1000, 1000); },
       exe.string() + " : proprietaire 1000, ni SYSTEM ni Administrateurs"},
  };
  for (const Cas& c : cas) {
    c.planter();
    // The same folder and file serve every case, so each change is undone in full after the check.
    // One left over would be reported in place of the next.
    EXPECT_EQ(agent::refusDeLExecutable(exe), c.refus) << c.nom;
    ::chown(dossier.c_str(), 0, 0);
    ::chmod(dossier.c_str(), 0755);
    ::chown(exe.c_str(), 0, 0);
    ::chmod(exe.c_str(), 0755);
  }
}

}  // namespace

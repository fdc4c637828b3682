/*
 * Checks the rules that decide whether the data folder and its files are accepted, and what the
 * installer then does with them. Real folders play no part: each test fills in an EtatDossier by
 * hand and passes it to a function that judges, explains or plans. The verdict on a folder depends
 * on the account that asks, while the verdict on a file does not. The plan joins the two: the
 * folder's state picks the action, and each entry's state decides whether it may be kept.
 */
#include "agent/dossier_donnees.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/securite_noyau.h"

namespace {

using agent::EtatDossier;
using agent::Jugement;

TEST(DossierDonnees, OnlyLocalSystemIsStrict) {
  const std::string systeme(agent::compteSysteme());
  const std::string admins(agent::groupeAdministrateurs());
  const std::string usager = "S-1-5-21-1-2-3-1001";
  // The list of writers stays empty, so these cases turn on the owner alone.
  auto dossier = [](std::optional<std::string> p) {
    EtatDossier e;
    e.existe = e.dossier = true;
    e.proprietaire = std::move(p);
    return e;
  };
  // The owner is fixed to the administrators, which is accepted, so only the writers can change
  // the verdict.
  auto ouvert = [&](std::vector<std::string> ecrivains) {
    EtatDossier e = dossier(admins);
    e.ecrivains = std::move(ecrivains);
    return e;
  };
  EtatDossier lien = dossier(systeme);
  lien.lien = true;
  EtatDossier fichier = dossier(systeme);
  fichier.dossier = false;
  const EtatDossier absent;

  struct Cas {
    const char* nom;
    std::optional<std::string> compte;
    EtatDossier etat;
    Jugement jugement;
  };
  // The table also settles doubt on the strict side: an unreadable account is judged as the
  // system, an unreadable owner as a stranger, and an unreadable entry, "?", as an opening. The
  // owner that differs from the system's only in its last character shows that the whole string
  // has to match. For a user's own agent, the same foreign owner, open list or absent folder is
  // accepted.
  const Cas cas[] = {
      {"system, folder of system", systeme, dossier(systeme), Jugement::accepte},
      {"system, folder of administrators", systeme, dossier(admins), Jugement::accepte},
      {"system, folder planted by a user", systeme, dossier(usager), Jugement::etranger},
      {"system, owner unreadable", systeme, dossier(std::nullopt), Jugement::etranger},
      {"system, empty owner", systeme, dossier(std::string()), Jugement::etranger},
      {"system, owner a prefix of system", systeme, dossier(systeme.substr(0, systeme.size() - 1) + "x"),
       Jugement::etranger},
      {"system, a link to a folder of system", systeme, lien, Jugement::lien},
      {"system, a file in place of the folder", systeme, fichier, Jugement::pasUnDossier},
      {"system, nothing there", systeme, absent, Jugement::absent},
      {"system, only system and administrators may write", systeme, ouvert({systeme, admins}),
       Jugement::accepte},
      {"system, inherited rights let users add files", systeme,
       ouvert({systeme, admins, "S-1-5-32-545"}), Jugement::ouvert},
      {"system, no access list at all", systeme, ouvert({"*"}), Jugement::ouvert},
      {"system, an entry that cannot be read", systeme, ouvert({"?"}), Jugement::ouvert},
      {"a user's own agent, folder others may write", usager, ouvert({"*"}), Jugement::accepte},
      {"account unreadable is judged as system", std::nullopt, dossier(usager), Jugement::etranger},
      {"a user's own agent trusts its folder", usager, dossier(usager), Jugement::accepte},
      {"a user's own agent, folder of another user", usager, dossier("S-1-5-21-9"),
       Jugement::accepte},
      {"a user's own agent, nothing there", usager, absent, Jugement::accepte},
  };
  for (const Cas& c : cas) EXPECT_EQ(agent::jugerDossier(c.compte, c.etat), c.jugement) << c.nom;
}

TEST(DossierDonnees, RefusalNamesWhoMayWrite) {
  EtatDossier e;
  e.existe = e.dossier = true;
  e.proprietaire = std::string(agent::compteSysteme());
  // The system account is in the list but not in the message, since it is entitled to write. "*"
  // is spelled out as "tous", and any other account appears as it stands.
  e.ecrivains = {std::string(agent::compteSysteme()), "S-1-5-32-545", "*"};
  EXPECT_EQ(agent::raisonDuRefus(Jugement::ouvert, e), "ecriture permise a S-1-5-32-545 tous");
  e.proprietaire = std::nullopt;
  EXPECT_EQ(agent::raisonDuRefus(Jugement::etranger, e),
            "proprietaire illisible, ni SYSTEM ni Administrateurs");
}

}  // namespace

namespace {

EtatDossier dossierDe(std::optional<std::string> proprietaire, std::vector<std::string> ecrivains) {
  EtatDossier e;
  e.existe = e.dossier = true;
  e.proprietaire = std::move(proprietaire);
  e.ecrivains = std::move(ecrivains);
  return e;
}

// Starts from a folder and then changes its kind. dossier and ordinaire are separate flags because
// a device or a pipe is neither. noms is the number of names the file has: 1 is the normal case,
// and 2 means it can also be reached from elsewhere.
EtatDossier fichierDe(std::optional<std::string> proprietaire, std::vector<std::string> ecrivains,
                      std::uint32_t noms = 1) {
  EtatDossier e = dossierDe(std::move(proprietaire), std::move(ecrivains));
  e.dossier = false;
  e.ordinaire = true;
  e.noms = noms;
  return e;
}

TEST(DossierDonnees, AFileIsTrustedOnlyWhenNoOneElseCouldHaveWrittenIt) {
  const std::string sy(agent::compteSysteme()), ba(agent::groupeAdministrateurs());
  const std::string ti(agent::compteInstallateurWindows());
  EtatDossier lien = fichierDe(sy, {sy});
  lien.lien = true;
  EtatDossier sousDossier = dossierDe(sy, {sy});
  EtatDossier peripherique = fichierDe(sy, {sy});
  peripherique.ordinaire = false;
  struct Cas {
    const char* nom;
    EtatDossier etat;
    Jugement jugement;
  };
  // The user's file also lists that user as a writer, yet the verdict is etranger and not ouvert:
  // the owner is what gets named when both are wrong. For ouvert to come out, the owner must be an
  // accepted one, as in the administrators' file.
  const Cas cas[] = {
      {"written by the service", fichierDe(sy, {sy, ba}), Jugement::accepte},
      {"written by an administrator", fichierDe(ba, {sy, ba}), Jugement::accepte},
      {"put there by the Windows installer", fichierDe(ti, {ti, sy}), Jugement::accepte},
      {"written by a user", fichierDe("S-1-5-21-7-1001", {sy, ba, "S-1-5-21-7-1001"}),
       Jugement::etranger},
      {"administrators' file that users may change", fichierDe(ba, {sy, ba, "S-1-5-32-545"}),
       Jugement::ouvert},
      {"a second name elsewhere", fichierDe(ba, {sy, ba}, 2), Jugement::plusieursNoms},
      {"a link", lien, Jugement::lien},
      {"a sub-folder", sousDossier, Jugement::pasUnFichier},
      {"a device or a pipe", peripherique, Jugement::pasUnFichier},
      {"nothing", EtatDossier{}, Jugement::absent},
  };
  for (const Cas& c : cas) EXPECT_EQ(agent::jugerFichier(c.etat), c.jugement) << c.nom;
}

// What the installer does, for every way the folder can have come about:
// who made it, who may write in it, and what lies in it.
TEST(DossierDonnees, TheInstallerKeepsOnlyWhatNoUserCouldHaveWritten) {
  using Action = agent::PlanDonnees::Action;
  const std::string sy(agent::compteSysteme()), ba(agent::groupeAdministrateurs());
  const std::string usager = "S-1-5-21-7-1001", users = "S-1-5-32-545";
  const agent::EntreeDonnees confAdmin{"relay.conf", fichierDe(ba, {sy, ba})};
  const agent::EntreeDonnees journalService{"agent.log", fichierDe(sy, {sy, ba})};
  const agent::EntreeDonnees journalUsager{"agent.log", fichierDe(usager, {sy, ba, usager})};
  const agent::EntreeDonnees confUsager{"relay.conf", fichierDe(usager, {sy, ba, usager})};
  // The lambda is called on the spot, so the entry can be const although its link flag is set
  // after the state is built.
  const agent::EntreeDonnees lienUsager{"relay-empreinte.conf", [&] {
                                          EtatDossier e = fichierDe(usager, {});
                                          e.lien = true;
                                          return e;
                                        }()};
  // Its owner and writers are all accepted ones; the second name alone sends it aside.
  const agent::EntreeDonnees deuxNoms{"encodage.conf", fichierDe(ba, {sy, ba}, 2)};
  const agent::EntreeDonnees sortiesUsager{"sorties-coupees.txt", fichierDe(usager, {sy, ba, usager})};
  EtatDossier lienDossier = dossierDe(usager, {});
  lienDossier.lien = true;
  EtatDossier fichierALaPlace = fichierDe(usager, {usager});

  const std::string moi = "S-1-5-21-7-500";  // the installing administrator's own account
  // jugerFichier alone would call this owner a stranger. The plan is given moi as well and counts
  // that account among the accepted ones, so this log is kept or carried over.
  const agent::EntreeDonnees journalDeMoi{"agent.log", fichierDe(moi, {sy, moi})};
  struct Cas {
    const char* nom;
    EtatDossier dossier;
    std::vector<agent::EntreeDonnees> entrees;
    Action action;
    std::vector<std::string> repris, ecartes;
  };
  // With garder, ecarter and reproteger the folder stays, so what is accepted remains where it is
  // and repris is empty; only refused entries are named, in ecartes. With remplacer a new folder
  // takes its place, so what may be kept has to be named in repris. In the older install,
  // relay.conf and agent.log are carried over, while the user's file and the one with two names
  // are not. Behind a link, even an administrators' file is in neither list.
  const Cas cas[] = {
      {"clean machine", EtatDossier{}, {}, Action::creer, {}, {}},
      {"made by the service or this installer", dossierDe(sy, {sy, ba}),
       {confAdmin, journalService}, Action::garder, {}, {}},
      {"protected, yet a user's file inside (re-permissioned since)", dossierDe(ba, {sy, ba}),
       {confAdmin, journalUsager}, Action::ecarter, {}, {"agent.log"}},
      {"a user's agent ran first", dossierDe(usager, {sy, ba, usager}), {journalUsager},
       Action::remplacer, {}, {"agent.log"}},
      {"planted by a user with a configuration", dossierDe(usager, {sy, ba, usager}),
       {confUsager, lienUsager}, Action::remplacer, {}, {"relay.conf", "relay-empreinte.conf"}},
      {"an older install: administrators' folder that users may add to",
       dossierDe(ba, {sy, ba, users}), {confAdmin, journalService, sortiesUsager, deuxNoms},
       Action::remplacer, {"relay.conf", "agent.log"}, {"sorties-coupees.txt", "encodage.conf"}},
      {"no access list at all", dossierDe(sy, {"*"}), {confAdmin}, Action::remplacer,
       {"relay.conf"}, {}},
      {"a link in the folder's place: its target is never read", lienDossier, {confAdmin},
       Action::remplacer, {}, {}},
      {"a file in the folder's place", fichierALaPlace, {}, Action::remplacer, {}, {}},
      {"made by this administrator's own account: protected in place",
       dossierDe(moi, {sy, moi}), {journalDeMoi, confAdmin, sortiesUsager}, Action::reproteger, {},
       {"sorties-coupees.txt"}},
      {"this administrator's folder that users may add to", dossierDe(moi, {sy, moi, users}),
       {journalDeMoi}, Action::remplacer, {"agent.log"}, {}},
  };
  for (const Cas& c : cas) {
    const agent::PlanDonnees plan = agent::planifierDonnees(c.dossier, c.entrees, moi);
    EXPECT_EQ(plan.action, c.action) << c.nom;
    // Vectors compare in order, so the plan has to list names in the order of the entries: the
    // older install expects relay.conf before agent.log, as they were given.
    EXPECT_EQ(plan.repris, c.repris) << c.nom;
    EXPECT_EQ(plan.ecartes, c.ecartes) << c.nom;
  }
}

}  // namespace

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
  auto dossier = [](std::optional<std::string> p) {
    EtatDossier e;
    e.existe = e.dossier = true;
    e.proprietaire = std::move(p);
    return e;
  };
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
  e.ecrivains = {std::string(agent::compteSysteme()), "S-1-5-32-545", "*"};
  EXPECT_EQ(agent::raisonDuRefus(Jugement::ouvert, e), "ecriture permise a S-1-5-32-545 tous");
  e.proprietaire = std::nullopt;
  EXPECT_EQ(agent::raisonDuRefus(Jugement::etranger, e),
            "proprietaire illisible, ni SYSTEM ni Administrateurs");
}

}  // namespace

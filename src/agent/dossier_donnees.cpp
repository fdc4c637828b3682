#include "agent/dossier_donnees.h"

#include <mutex>

#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "agent/securite_noyau.h"

namespace agent {
namespace {

std::string texte(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

Jugement jugerDossier(const std::optional<std::string>& compte, const EtatDossier& etat) {
  // An account that cannot be read might be LocalSystem: judged as strictly.
  if (compte && !memeCompte(compte, compteSysteme())) return Jugement::accepte;
  if (!etat.existe) return Jugement::absent;
  if (etat.lien) return Jugement::lien;
  if (!etat.dossier) return Jugement::pasUnDossier;
  auto deConfiance = [](const std::optional<std::string>& c) {
    return memeCompte(c, compteSysteme()) || memeCompte(c, groupeAdministrateurs());
  };
  if (!deConfiance(etat.proprietaire)) return Jugement::etranger;
  for (const std::string& e : etat.ecrivains)
    if (!deConfiance(e)) return Jugement::ouvert;
  return Jugement::accepte;
}

std::string raisonDuRefus(Jugement j, const EtatDossier& etat) {
  switch (j) {
    case Jugement::accepte: return std::string();
    case Jugement::absent: return "absent";
    case Jugement::lien: return "lien vers un autre emplacement";
    case Jugement::pasUnDossier: return "pas un dossier";
    case Jugement::ouvert: {
      std::string r = "ecriture permise a";
      for (const std::string& e : etat.ecrivains)
        if (!memeCompte(e, compteSysteme()) && !memeCompte(e, groupeAdministrateurs()))
          r += " " + (e == "*" ? std::string("tous") : e);
      return r;
    }
    case Jugement::etranger: break;
  }
  return "proprietaire " +
         (etat.proprietaire && !etat.proprietaire->empty() ? *etat.proprietaire
                                                           : std::string("illisible")) +
         ", ni SYSTEM ni Administrateurs";
}

bool processusStrict() {
  const std::optional<std::string> compte = compteDuProcessus();
  return !compte || memeCompte(compte, compteSysteme());
}

DossierJournal dossierDuJournal() {
  DossierJournal choix;
  const std::filesystem::path donnees = dossierDonnees();
  if (!donnees.empty()) creerDossierDonnees(donnees);
  if (!processusStrict()) {
    // The service may have made the folder with Users read only: the
    // configuration stays protected and this agent logs in its own folder.
    if (!donnees.empty() && detail::ajoutPossible(donnees / "agent.log")) {
      choix.dossier = donnees;
      return choix;
    }
    choix.dossier = dossierDuCompte();
    if (!choix.dossier.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(choix.dossier, ec);
    }
    return choix;
  }
  choix.strict = true;
  const EtatDossier etat = examinerDossier(donnees);
  const Jugement j = donnees.empty() ? Jugement::absent : jugerDossier(std::nullopt, etat);
  if (j == Jugement::accepte) {
    choix.dossier = donnees;
    return choix;
  }
  choix.refus = texte(donnees) + " : " + raisonDuRefus(j, etat);
  const std::filesystem::path repli = dossierDuCompte();
  if (repli.empty()) return choix;
  creerDossierProtege(repli);
  const EtatDossier etatRepli = examinerDossier(repli);
  const Jugement jr = jugerDossier(std::nullopt, etatRepli);
  if (jr == Jugement::accepte)
    choix.dossier = repli;
  else
    choix.refus += " ; " + texte(repli) + " : " + raisonDuRefus(jr, etatRepli);
  return choix;
}

bool dossierDonneesDeConfiance(const std::filesystem::path& dossier) {
  const EtatDossier etat = examinerDossier(dossier);
  const Jugement j = jugerDossier(compteDuProcessus(), etat);
  if (j == Jugement::accepte) return true;
  if (j == Jugement::absent) return false;

  const std::string ligne = texte(dossier) + " : " + raisonDuRefus(j, etat);
  static std::mutex mu;
  static std::string dejaDit;
  {
    std::lock_guard<std::mutex> garde(mu);
    if (ligne == dejaDit) return false;
    dejaDit = ligne;
  }
  agentLog("donnees: dossier %s — relay.conf et ses voisins ignores", ligne.c_str());
  return false;
}

bool dossierDonneesDeConfiance() {
  return dossierDonneesDeConfiance(detail::relayConfigPath().parent_path());
}

}  // namespace agent

#include "agent/dossier_donnees.h"

#include <mutex>

#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "agent/securite_noyau.h"

namespace agent {

Jugement jugerDossier(const std::optional<std::string>& compte, const EtatDossier& etat) {
  // An account that cannot be read might be LocalSystem: judged as strictly.
  if (compte && !memeCompte(compte, compteSysteme())) return Jugement::accepte;
  if (!etat.existe) return Jugement::absent;
  if (etat.lien) return Jugement::lien;
  if (!etat.dossier) return Jugement::pasUnDossier;
  if (memeCompte(etat.proprietaire, compteSysteme()) ||
      memeCompte(etat.proprietaire, groupeAdministrateurs()))
    return Jugement::accepte;
  return Jugement::etranger;
}

bool dossierDonneesDeConfiance(const std::filesystem::path& dossier) {
  const EtatDossier etat = examinerDossier(dossier);
  const Jugement j = jugerDossier(compteDuProcessus(), etat);
  if (j == Jugement::accepte) return true;
  if (j == Jugement::absent) return false;

  std::string raison;
  switch (j) {
    case Jugement::lien: raison = "lien vers un autre emplacement"; break;
    case Jugement::pasUnDossier: raison = "pas un dossier"; break;
    default:
      raison = "proprietaire " + (etat.proprietaire && !etat.proprietaire->empty()
                                      ? *etat.proprietaire
                                      : std::string("illisible")) +
               ", ni SYSTEM ni Administrateurs";
  }
  const std::u8string u8 = dossier.u8string();
  const std::string ligne = std::string(u8.begin(), u8.end()) + " : " + raison;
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

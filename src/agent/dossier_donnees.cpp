/*
 * Decides which folders and files may be trusted, and prepares the data folder to match. A path's
 * state is read by examinerDossier, turned into a verdict by jugerStrict and worded for the log by
 * raisonDuRefus; the choice of log folder, the configuration check, the executable check and the
 * installer all rest on that chain. For the installer, planifierDonnees picks an action from
 * states alone, then securiserDossierDonnees carries it out on disk.
 */
#include "agent/dossier_donnees.h"

#include <mutex>

#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "agent/securite_noyau.h"

namespace agent {
namespace {

// Gives UTF-8 whatever the native path encoding; the copy turns char8_t into char.
std::string texte(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The inverse of texte for one name: a path built from a u8string reads the bytes as UTF-8, where
// a plain std::string would be read in the native narrow encoding.
std::filesystem::path composant(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

namespace {

// What jugerStrict expects to find. A fichier must have a single name; an executable is not held
// to that.
enum class Genre { dossier, fichier, executable };

// SYSTEM, Administrators and the Windows installer; `aussi` besides.
bool deConfiance(const std::optional<std::string>& c, const std::optional<std::string>& aussi) {
  return memeCompte(c, compteSysteme()) || memeCompte(c, groupeAdministrateurs()) ||
         memeCompte(c, compteInstallateurWindows()) || (aussi && memeCompte(c, *aussi));
}

// The first failing test is the verdict, so a link owned by a stranger reads lien, not etranger.
// The owner is tested besides the writers because a Windows owner can normally rewrite the access
// list.
Jugement jugerStrict(const EtatDossier& etat, Genre genre, const std::optional<std::string>& aussi) {
  if (!etat.existe) return Jugement::absent;
  if (etat.lien) return Jugement::lien;
  if (genre == Genre::dossier && !etat.dossier) return Jugement::pasUnDossier;
  if (genre != Genre::dossier && (etat.dossier || !etat.ordinaire)) return Jugement::pasUnFichier;
  if (!deConfiance(etat.proprietaire, aussi)) return Jugement::etranger;
  for (const std::string& e : etat.ecrivains)
    if (!deConfiance(e, aussi)) return Jugement::ouvert;
  // Another name may lie in a folder someone else controls, and be swapped
  // or written through there.
  if (genre == Genre::fichier && etat.noms != 1) return Jugement::plusieursNoms;
  return Jugement::accepte;
}

// An administrator asking for itself (the installer): its own account is
// as trusted as the group it belongs to.
std::optional<std::string> compteAdministrateur() {
  if (!processusAdministrateur()) return std::nullopt;
  return compteDuProcessus();
}

// The names come from disk and go into a one-line message, so each is escaped. An empty list still
// reads as a word.
std::string listeDeNoms(const std::vector<std::string>& noms) {
  if (noms.empty()) return "aucun";
  std::string r;
  for (const std::string& n : noms) {
    if (!r.empty()) r += ", ";
    r += journal_agent::echapperPourJournal(n);
  }
  return r;
}

// "<dossier>.ecarte-N" beside it, the first N from 1 that names nothing.
std::filesystem::path placeLibre(const std::filesystem::path& dossier) {
  // With .ecarte-1 taken and .ecarte-2 free, the answer is .ecarte-2; after 999 the path is empty
  // and callers give up. The name is free only at the time of the look, so callers depend on
  // creerDossierProtege and renommer failing when the target exists.
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path p = dossier;
    p += ".ecarte-" + std::to_string(n);
    if (!examinerDossier(p).existe) return p;
  }
  return std::filesystem::path();
}

// 16 * 1048576 = 16777216 bytes; a larger file stays in the folder set aside.
constexpr std::size_t kTailleReprise = 16u << 20;  // bytes: the largest file copied back

}  // namespace

// The account is that of the process using the folder, not the folder's owner. A readable account
// other than LocalSystem accepts any state, even an absent folder.
Jugement jugerDossier(const std::optional<std::string>& compte, const EtatDossier& etat) {
  // An account that cannot be read might be LocalSystem: judged as strictly.
  if (compte && !memeCompte(compte, compteSysteme())) return Jugement::accepte;
  return jugerStrict(etat, Genre::dossier, std::nullopt);
}

Jugement jugerFichier(const EtatDossier& etat) {
  return jugerStrict(etat, Genre::fichier, std::nullopt);
}

// Pass the same extra account as the judgement used, or the text may name a writer that was in
// fact trusted.
std::string raisonDuRefus(Jugement j, const EtatDossier& etat,
                          const std::optional<std::string>& aussi) {
  switch (j) {
    case Jugement::accepte: return std::string();
    case Jugement::absent: return "absent";
    case Jugement::lien: return "lien vers un autre emplacement";
    case Jugement::pasUnDossier: return "pas un dossier";
    case Jugement::pasUnFichier: return "pas un fichier ordinaire";
    case Jugement::plusieursNoms: return "fichier a plusieurs noms";
    case Jugement::ouvert: {
      std::string r = "ecriture permise a";
      for (const std::string& e : etat.ecrivains)
        if (!deConfiance(e, aussi)) r += " " + (e == "*" ? std::string("tous") : e);
      return r;
    }
    // Falls to the owner text below, where a missing or empty owner reads illisible.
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

// Tries the data folder, then the account's own. An ordinary process asks whether it can append to
// agent.log; a strict one asks whether the folder passes the judgement. Nothing here logs, since
// the log needs this answer first: a refusal travels back in refus.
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
  // Passing no account selects the strict rule, already established by processusStrict. An empty
  // path counts as absent whatever its examination gave.
  const Jugement j = donnees.empty() ? Jugement::absent : jugerDossier(std::nullopt, etat);
  if (j == Jugement::accepte) {
    choix.dossier = donnees;
    return choix;
  }
  // Kept even when the fallback is accepted, so the log can say why it is not in the data folder.
  choix.refus = texte(donnees) + " : " + raisonDuRefus(j, etat);
  const std::filesystem::path repli = dossierDuCompte();
  if (repli.empty()) return choix;
  // The result is not needed: creation also fails when the folder exists, and the examination that
  // follows decides either way.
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
  // Under an ordinary account this accepts even an absent folder. A strict process gets false for
  // an absent one, without a log line.
  const Jugement j = jugerDossier(compteDuProcessus(), etat);
  if (j == Jugement::accepte) return true;
  if (j == Jugement::absent) return false;

  const std::string ligne = texte(dossier) + " : " + raisonDuRefus(j, etat);
  // Only the last refusal is remembered: a new reason is logged, and so is an old one that returns
  // after a different one. The lock covers comparison and store together, so two threads with the
  // same line log it once.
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

void creerDossierDonnees(const std::filesystem::path& dossier) {
  // Never with the parent's rights when the folder may steer LocalSystem:
  // those of %ProgramData% let users add files.
  if (processusStrict() || processusAdministrateur()) {
    creerDossierProtege(dossier);
    return;
  }
  detail::creerDossierParDefaut(dossier);
}

// The folder is judged as well as the file, because whoever may write in it could put another file
// under the executable's name.
std::string refusDeLExecutable(const std::filesystem::path& executable) {
  const std::optional<std::string> aussi =
      detail::proprietaireDemandeGarde() ? std::nullopt : compteAdministrateur();
  const EtatDossier fichier = examinerDossier(executable);
  const Jugement jf = jugerStrict(fichier, Genre::executable, aussi);
  if (jf != Jugement::accepte) return texte(executable) + " : " + raisonDuRefus(jf, fichier, aussi);
  const std::filesystem::path parent = executable.parent_path();
  const EtatDossier dossier = examinerDossier(parent);
  const Jugement jd = jugerStrict(dossier, Genre::dossier, aussi);
  if (jd != Jugement::accepte) return texte(parent) + " : " + raisonDuRefus(jd, dossier, aussi);
  return std::string();
}

PlanDonnees planifierDonnees(const EtatDossier& dossier, const std::vector<EntreeDonnees>& entrees,
                             const std::optional<std::string>& installateur) {
  using Action = PlanDonnees::Action;
  PlanDonnees plan;
  // Judged first without the installer's account, then with it. A folder that passes only the
  // second time is reprotected in place; one that fails both is replaced.
  const Jugement j = jugerStrict(dossier, Genre::dossier, std::nullopt);
  if (j == Jugement::absent) {
    plan.action = Action::creer;
    return plan;
  }
  if (j == Jugement::accepte)
    plan.action = Action::garder;
  else if (installateur && jugerStrict(dossier, Genre::dossier, installateur) == Jugement::accepte)
    plan.action = Action::reproteger;
  else
    plan.action = Action::remplacer;
  // What a link or a file in the folder's place holds is never looked at.
  if (dossier.lien || !dossier.dossier) return plan;
  // A refused entry goes to ecartes whatever the action, and a subfolder is refused since a plain
  // file is expected. Accepted entries are listed only for remplacer, the one action that starts
  // again from an empty folder.
  for (const EntreeDonnees& e : entrees) {
    if (jugerStrict(e.etat, Genre::fichier, installateur) != Jugement::accepte)
      plan.ecartes.push_back(e.nom);
    else if (plan.action == Action::remplacer)
      plan.repris.push_back(e.nom);
  }
  // One refused entry is enough to turn garder into ecarter. The action reproteger stays, because
  // its own step must come before the move.
  if (plan.action == Action::garder && !plan.ecartes.empty()) plan.action = Action::ecarter;
  return plan;
}

bool securiserDossierDonnees(const std::filesystem::path& dossier) {
  const std::string nom = texte(dossier);
  const EtatDossier etat = examinerDossier(dossier);
  const auto j = [](const EtatDossier& e) { return jugerStrict(e, Genre::dossier, std::nullopt); };
  std::vector<EntreeDonnees> entrees;
  if (etat.existe && etat.dossier && !etat.lien) {
    const auto noms = detail::nomsDans(dossier);
    // An unreadable folder is not an empty one: planned without entries, it could come out as
    // garder with its files never judged.
    if (!noms) {
      agentLog("donnees: dossier %s illisible (%lu) \xe2\x80\x94 non securise", nom.c_str(),
               detail::derniereErreur());
      return false;
    }
    for (const std::string& n : *noms) entrees.push_back({n, examinerDossier(dossier / composant(n))});
  }
  const std::optional<std::string> installateur = compteAdministrateur();
  PlanDonnees plan = planifierDonnees(etat, entrees, installateur);
  using Action = PlanDonnees::Action;

  // After a change, the folder as it now stands. The system may keep
  // another owner than the one asked for (wine keeps every file its one
  // account's): this administrator's own, then, for what it has just done.
  const auto verifier = [&](const char* fait) {
    // Read from disk again, because a call that succeeded does not prove which owner and rights
    // are now in place.
    const EtatDossier apres = examinerDossier(dossier);
    const Jugement ja = jugerStrict(apres, Genre::dossier, installateur);
    if (ja == Jugement::accepte) return true;
    agentLog("donnees: dossier %s %s mais %s \xe2\x80\x94 non securise", nom.c_str(), fait,
             raisonDuRefus(ja, apres, installateur).c_str());
    return false;
  };

  if (plan.action == Action::garder) return true;
  if (plan.action == Action::reproteger) {
    if (!detail::protegerDossier(dossier)) {
      agentLog("donnees: dossier %s non protege (%lu) \xe2\x80\x94 non securise", nom.c_str(),
               detail::derniereErreur());
      return false;
    }
    if (!verifier("protege")) return false;
    // Here etat is still the state read at the start, so the line gives the reason for the change.
    agentLog("donnees: dossier %s (%s) protege sur place", nom.c_str(),
             raisonDuRefus(j(etat), etat).c_str());
    if (plan.ecartes.empty()) return true;
    // The next block then moves the entries already listed in the plan.
    plan.action = Action::ecarter;
  }
  if (plan.action == Action::ecarter) {
    const std::filesystem::path aside = placeLibre(dossier);
    if (aside.empty() || !creerDossierProtege(aside)) {
      agentLog("donnees: %s : aucun dossier pour ecarter %s (%lu) \xe2\x80\x94 non securise",
               nom.c_str(), listeDeNoms(plan.ecartes).c_str(), detail::derniereErreur());
      return false;
    }
    for (const std::string& n : plan.ecartes) {
      const auto u = composant(n);
      // One refused entry left in place would make a true result wrong, so the first failure ends
      // the run. Entries moved before it stay moved.
      if (!detail::renommer(dossier / u, aside / u)) {
        agentLog("donnees: %s : %s non ecarte (%lu) \xe2\x80\x94 non securise", nom.c_str(),
                 journal_agent::echapperPourJournal(n).c_str(), detail::derniereErreur());
        return false;
      }
    }
    agentLog("donnees: %s : fichiers qu'un autre compte a pu ecrire, ecartes vers %s : %s",
             nom.c_str(), texte(aside).c_str(), listeDeNoms(plan.ecartes).c_str());
    return true;
  }

  // Only creer and remplacer reach this point; creer returns before aside is used.
  std::filesystem::path aside;
  if (plan.action == Action::remplacer) {
    aside = placeLibre(dossier);
    if (aside.empty() || !detail::renommer(dossier, aside)) {
      agentLog("donnees: dossier %s (%s) non deplace (%lu) \xe2\x80\x94 non securise", nom.c_str(),
               raisonDuRefus(j(etat), etat).c_str(), detail::derniereErreur());
      return false;
    }
  }
  // The old folder had to be renamed first, since its name must be free for the new one. If a
  // later step fails, the former contents remain under the aside name.
  if (!creerDossierProtege(dossier)) {
    agentLog("donnees: dossier %s non cree (%lu) \xe2\x80\x94 non securise", nom.c_str(),
             detail::derniereErreur());
    return false;
  }
  // Checked before any copy, because the new files take their protection from this folder.
  if (!verifier("cree")) return false;
  if (plan.action == Action::creer) {
    agentLog("donnees: dossier %s cree, protege", nom.c_str());
    return true;
  }

  std::vector<std::string> repris;
  for (const std::string& n : plan.repris) {
    const auto u = composant(n);
    // Judged again through the one open that reads it: the folder it lies
    // in was not protected, so it may have changed since it was listed.
    EtatDossier e;
    std::string contenu;
    bool lu = false;
    // A file that fails any of these steps is left aside and the loop goes on, the new folder
    // being protected already. If one of three files has grown past the limit, two are copied and
    // the third is named among those left.
    if (detail::lireEtExaminer(aside / u, kTailleReprise, e, contenu, lu) && lu &&
        jugerStrict(e, Genre::fichier, installateur) == Jugement::accepte &&
        detail::ecrireFichierNeuf(dossier / u, contenu))
      repris.push_back(n);
    else
      plan.ecartes.push_back(n);
  }
  agentLog("donnees: dossier %s (%s) ecarte vers %s et remplace par un dossier protege ; repris : "
           "%s ; laisses de cote : %s",
           nom.c_str(), raisonDuRefus(j(etat), etat).c_str(),
           texte(aside).c_str(), listeDeNoms(repris).c_str(), listeDeNoms(plan.ecartes).c_str());
  return true;
}

}  // namespace agent

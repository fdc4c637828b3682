/*
 * Mutes the outputs and later restores them, with the file as the record that links the two.
 * couper takes the first inventory, surveiller extends it with outputs that appear later, and both
 * go through retenirEtCouper, which writes before it mutes. rendre and reparer share
 * rendreCoupees, which works from the file and not from memory, so it also handles ids left by an
 * earlier run. vues_ holds the ids met so far, and retenu_ tells whether this object has recorded
 * anything.
 */
#include "sound/coupure_sur_place.h"

#include <algorithm>

#include "agent/dossier_donnees.h"
#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "trust/identity_fichiers.h"

namespace audio {

namespace {

// Far more than any PC's list of outputs; a larger file is not ours.
constexpr std::size_t kTailleMaxFichier = 256 * 1024;
constexpr auto kIntervalleSurveillance = std::chrono::milliseconds(1999);

class FichierDuPoste final : public FichierCoupures {
 public:
  explicit FichierDuPoste(std::filesystem::path chemin, bool verifierDossier)
      : chemin_(std::move(chemin)), verifier_(verifierDossier) {}

  std::optional<Ids> lire() override {
    std::error_code ec;
    if (!std::filesystem::exists(chemin_.parent_path(), ec) && !ec) return Ids{};  // no folder, no file
    // An untrusted folder gives nullopt, not an empty list, so callers neither overwrite nor
    // delete the file.
    if (!deConfiance()) return std::nullopt;
    const std::optional<std::string> texte = lireTexte(chemin_);
    if (!texte) return std::nullopt;
    return deserialiser(*texte);
  }

  bool ecrire(const Ids& ids) override {
    agent::creerDossierDonnees(chemin_.parent_path());
    if (!deConfiance()) return false;
    const std::string octets = serialiser(ids);
    const auto e = agent::fichiers::ecrireEtRemplacer(
        chemin_.wstring(), reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size());
    if (e == agent::fichiers::Ecriture::Fait) return true;
    agent::fichiers::supprimer(chemin_.wstring() + L".tmp");
    return false;
  }

  void supprimer() override {
    if (deConfiance()) agent::fichiers::supprimer(chemin_.wstring());
  }

 private:
  bool deConfiance() const {
    return !verifier_ || agent::dossierDonneesDeConfiance(chemin_.parent_path());
  }
  std::filesystem::path chemin_;
  bool verifier_;
};

}  // namespace

std::optional<std::string> lireTexte(const std::filesystem::path& chemin) {
  const agent::fichiers::ResultatLecture r = agent::fichiers::lire(chemin.wstring(), kTailleMaxFichier);
  if (r.etat == agent::fichiers::Lecture::Absent) return std::string();
  if (r.etat != agent::fichiers::Lecture::Lu) {
    agentLog("audio: sorties-coupees.txt illisible (%lu)", r.erreur);
    return std::nullopt;
  }
  return std::string(r.octets.begin(), r.octets.end());
}

std::filesystem::path fichierDuPoste(std::string_view nom) { return agent::detail::cheminVoisin(nom); }

std::unique_ptr<FichierCoupures> fichierCoupuresDuPoste() {
  return std::make_unique<FichierDuPoste>(fichierDuPoste("sorties-coupees.txt"), true);
}

std::unique_ptr<FichierCoupures> fichierCoupures(const std::filesystem::path& chemin) {
  return std::make_unique<FichierDuPoste>(chemin, true);
}

// fichierPropre_ is declared before fichier_ and so is initialised first, which makes its get()
// valid here.
CoupureSurPlace::CoupureSurPlace()
    : fichierPropre_(fichierCoupuresDuPoste()),
      systeme_(&systemeSorties()),
      fichier_(fichierPropre_.get()),
      horloge_(&port::horlogeSysteme()) {}

// Nothing is owned here: the three objects must outlive this one.
CoupureSurPlace::CoupureSurPlace(SystemeSorties& systeme, FichierCoupures& fichier,
                                 const port::Horloge& horloge)
    : systeme_(&systeme), fichier_(&fichier), horloge_(&horloge) {}

CoupureSurPlace::Resultat CoupureSurPlace::retenirEtCouper(SessionSorties& session, const Ids& ids) {
  Resultat r;
  if (ids.empty()) return r;
  // An output is muted only once the file lists it: whatever happens next,
  // the next start can give it back.
  const std::optional<Ids> retenues = fichier_->lire();
  // Merged with the ids already listed, so outputs kept from an earlier session are not lost by
  // the rewrite. On failure nothing is muted.
  if (!retenues || !fichier_->ecrire(fusionner(*retenues, ids))) {
    agentLog("audio: sorties a couper impossibles a retenir — elles restent sonores");
    r.toutes = false;
    return r;
  }
  r.ecrit = true;
  for (const std::wstring& id : ids)
    if (!session.rendreMuet(id, true)) r.toutes = false;
  if (!r.toutes) agentLog("audio: une sortie du poste a refuse de se taire");
  return r;
}

bool CoupureSurPlace::couper() {
  const std::unique_ptr<SessionSorties> session = systeme_->ouvrir();
  if (!session) {
    etat_ = 2;
    return false;
  }
  const std::vector<EtatSortie> etats = session->etats();
  vues_.clear();
  // Outputs the user had muted count as seen too; if the user unmutes one later, surveiller leaves
  // it alone.
  for (const EtatSortie& e : etats) vues_.push_back(e.id);
  const Resultat r = retenirEtCouper(*session, sortiesACouper(etats));
  if (r.ecrit) retenu_ = true;
  derniereVerification_ = horloge_->maintenant();
  etat_ = etatAnnonce(true, r.toutes);
  if (r.toutes) agentLog("audio: le son du poste est coupe sur place");
  return r.toutes;
}

void CoupureSurPlace::surveiller() {
  const port::Instant maintenant = horloge_->maintenant();
  if (maintenant - derniereVerification_ <= kIntervalleSurveillance) return;
  // Set before opening, so a failed attempt also waits a full interval.
  derniereVerification_ = maintenant;
  const std::unique_ptr<SessionSorties> session = systeme_->ouvrir();
  if (!session) return;
  std::vector<EtatSortie> etats = session->etats();
  const Ids nouvelles = nouvellesACouper(etats, vues_);
  // Every present id is now seen, muted or not, so an output counts as new only once until rendre
  // clears the list.
  for (const EtatSortie& e : etats)
    if (std::find(vues_.begin(), vues_.end(), e.id) == vues_.end()) vues_.push_back(e.id);
  if (!nouvelles.empty()) {
    if (retenirEtCouper(*session, nouvelles).ecrit) retenu_ = true;
    agentLog("audio: une sortie branchee en cours de session est coupee aussi");
    etats = session->etats();
  }
  // Computed from the outputs as they are, so an output the user unmutes moves the state from 1 to
  // 2.
  etat_ = etatAnnonce(true, sortiesACouper(etats).empty());
}

void CoupureSurPlace::rendre() {
  if (retenu_) {
    // Cleared first, so a second call does not go through the file again.
    retenu_ = false;
    rendreCoupees(*systeme_, *fichier_, false);
  }
  vues_.clear();
  etat_ = 0;
}

void CoupureSurPlace::reparer() {
  const std::unique_ptr<FichierCoupures> fichier = fichierCoupuresDuPoste();
  reparer(systemeSorties(), *fichier);
}

void CoupureSurPlace::reparer(SystemeSorties& systeme, FichierCoupures& fichier) {
  rendreCoupees(systeme, fichier, true);
}

// Unmutes recorded outputs that are present and still muted, then shrinks the file to the absent
// ones the system knows. With A present and B unplugged but known, A is unmuted and the file keeps
// B alone; once B is back, a later call unmutes it and deletes the file.
void CoupureSurPlace::rendreCoupees(SystemeSorties& systeme, FichierCoupures& fichier,
                                    bool auDemarrage) {
  const std::optional<Ids> retenues = fichier.lire();
  if (!retenues) return;  // kept for a later attempt
  if (retenues->empty()) {
    fichier.supprimer();
    return;
  }
  const std::unique_ptr<SessionSorties> session = systeme.ouvrir();
  // The file stays untouched, so the list is still there for another attempt.
  if (!session) return;
  const std::vector<EtatSortie> etats = session->etats();
  const Ids absentes = sortiesAbsentes(*retenues, etats);
  // A file that lists only outputs still unplugged is what an earlier restore
  // kept for their return, not the trace of an interrupted session.
  const bool presentes = absentes.size() < retenues->size();
  if (auDemarrage && presentes)
    agentLog("audio: une session interrompue avait coupe le son — il est rendu");
  for (const std::wstring& id : sortiesARendre(*retenues, etats)) session->rendreMuet(id, false);

  // Endpoint mute survives unplugging and reboots: an output muted here and
  // absent now stays listed until it comes back and is given back, unless
  // the system has forgotten it altogether.
  Ids restent;
  for (const std::wstring& id : absentes)
    if (session->connue(id)) restent.push_back(id);
  // Equal sizes mean that every recorded id is absent and still known, so the file is already
  // right.
  if (restent.size() == retenues->size()) return;  // nothing changed
  if (restent.empty()) fichier.supprimer();
  else if (!fichier.ecrire(restent))
    agentLog("audio: sorties-coupees.txt non reecrit — il sera relu au prochain rendu");
  if (presentes) agentLog("audio: les sorties du poste sont rendues sonores");
  if (!restent.empty())
    agentLog("audio: %zu sortie(s) absente(s) restent notees, rendues a leur retour", restent.size());
}

}  // namespace audio

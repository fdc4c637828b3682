/*
 * Simulates the service, process and event calls in memory. A handle is a key into objets_, which
 * holds its kind, its signal flag and, for a worker, its index in ouvriers. Future events are
 * stored as times, a worker's finA or an entry in aVenir, and take effect when a later call finds
 * them due. Tests set the error and refusal fields beforehand, then read the counters and records.
 */
#include "faux_service.h"

#include <algorithm>

namespace test {

using agent::service::kArrete;
using agent::service::kArretEnCours;
using agent::service::kDemarrage;
using agent::service::kEnMarche;

// Numbers start at 0x100 and are not reused, so a stale handle cannot reach a newer object, and 0
// stays free to mean failure.
FauxService::Poignee FauxService::nouveau(Genre g, std::size_t ouvrier) {
  const Poignee p = suivant_++;
  objets_[p] = Objet{g, false, ouvrier};
  ++ouverts;
  return p;
}

// Closing an unknown or already closed handle changes nothing, which keeps ouverts balanced. A
// worker's record outlives its handle so that tests can still inspect it.
void FauxService::fermer(Poignee objet) {
  auto it = objets_.find(objet);
  if (it == objets_.end()) return;
  if (it->second.genre == Genre::ouvrier) ouvriers[it->second.ouvrier].ferme = true;
  objets_.erase(it);
  --ouverts;
}

// A worker that has ended still counts while its handle is open. The pointer goes into a vector,
// so it must not be kept across lancerSous.
FauxService::Ouvrier* FauxService::courant() {
  for (auto it = ouvriers.rbegin(); it != ouvriers.rend(); ++it)
    if (!it->ferme) return &*it;
  return nullptr;
}

void FauxService::tuerOuvrier(std::uint32_t code) {
  if (Ouvrier* o = courant()) {
    o->finA = t;
    o->code = code;
  }
}

FauxService::Poignee FauxService::creerEvenementArret() {
  return arretRefuse ? 0 : nouveau(Genre::arret);
}

FauxService::Poignee FauxService::creerDemandeArret(std::uint32_t& erreur) {
  if (demandeRefusee) {
    erreur = erreurDemande;
    return 0;
  }
  // An event that already existed is still a success: the handle is valid and erreur carries the
  // notice, so neither alone tells the full result.
  erreur = demandeExistait ? agent::service::kErreurDejaExistant : 0;
  return nouveau(Genre::demande);
}

std::optional<std::string> FauxService::proprietaire(Poignee objet) {
  auto it = objets_.find(objet);
  if (it == objets_.end() || it->second.genre != Genre::demande) return std::nullopt;
  return proprietaireDemande;
}

FauxService::Attente FauxService::attendre(Poignee objet, std::uint32_t ms) {
  auto it = objets_.find(objet);
  if (it == objets_.end()) return Attente::echec;
  Objet& o = it->second;
  if (o.genre == Genre::ouvrier) {
    const Ouvrier& w = ouvriers[o.ouvrier];
    // The clock stops at the worker's end if that comes first. From t = 1000 with ms = 500, finA =
    // 1200 gives signale at 1200, while finA = 1600 gives delai at 1500. The max keeps an end
    // already past from turning the clock back.
    if (w.finA && *w.finA <= t + ms) {
      t = std::max(t, *w.finA);
      return Attente::signale;
    }
    t += ms;
    return Attente::delai;
  }
  if (o.signale) return Attente::signale;
  // A zero wait is a pure poll: it neither moves the clock nor runs the callback.
  if (ms == 0) return Attente::delai;
  t += ms;
  if (pendantAttente) pendantAttente(t);
  // The callback may signal or close this very object, so it is looked up again; the reference o
  // could dangle by now.
  auto encore = objets_.find(objet);
  return encore != objets_.end() && encore->second.signale ? Attente::signale : Attente::delai;
}

void FauxService::signaler(Poignee e) {
  auto it = objets_.find(e);
  if (it == objets_.end()) return;
  it->second.signale = true;
  if (it->second.genre == Genre::demande) {
    ++signalementsDemande;
    if (Ouvrier* w = courant())
      if (w->honoreDemande && !w->finA) {
        w->finA = t + w->delaiDeReponse;
        w->code = 0;
      }
  }
}

void FauxService::reinitialiser(Poignee e) {
  auto it = objets_.find(e);
  if (it == objets_.end()) return;
  it->second.signale = false;
  if (it->second.genre == Genre::demande) ++reinitialisationsDemande;
}

bool FauxService::instantane(std::vector<agent::service::Processus>& liste) {
  if (instantaneRefuse) return false;
  for (const auto& p : processus) liste.push_back({p.pid, p.nom});
  return true;
}

bool FauxService::sessionDuProcessus(std::uint32_t pid, std::uint32_t& session) {
  for (const auto& p : processus)
    if (p.pid == pid) {
      session = p.session;
      return true;
    }
  return false;
}

FauxService::Poignee FauxService::ouvrirProcessus(std::uint32_t, std::uint32_t& erreur) {
  erreur = erreurOuverture;
  return erreurOuverture ? 0 : nouveau(Genre::processus);
}

FauxService::Poignee FauxService::ouvrirJeton(Poignee processus, std::uint32_t& erreur) {
  // The handle passed in is consumed even when the call fails, so the caller must not use or close
  // it again. dupliquerJeton follows the same rule.
  fermer(processus);
  erreur = erreurJeton;
  return erreurJeton ? 0 : nouveau(Genre::jeton);
}

FauxService::Poignee FauxService::dupliquerJeton(Poignee jeton, std::uint32_t& erreur) {
  fermer(jeton);
  erreur = erreurDuplication;
  return erreurDuplication ? 0 : nouveau(Genre::jeton);
}

bool FauxService::poserSession(Poignee, std::uint32_t, std::uint32_t& erreur) {
  erreur = erreurSession;
  return erreurSession == 0;
}

FauxService::Poignee FauxService::lancerSous(Poignee, const std::wstring& ligne,
                                             std::uint32_t& pid, std::uint32_t& erreur) {
  erreur = erreurLancement;
  if (erreurLancement) return 0;
  Ouvrier w;
  w.pid = 9000 + static_cast<std::uint32_t>(ouvriers.size());
  w.session = console;
  w.ligne = ligne;
  w.honoreDemande = !prochainIgnoreDemande;
  // The flag covers a single launch; the worker after this one honours the stop event again.
  prochainIgnoreDemande = false;
  ouvriers.push_back(w);
  pid = w.pid;
  // The handle stores an index because push_back may move the workers in memory.
  return nouveau(Genre::ouvrier, ouvriers.size() - 1);
}

bool FauxService::codeDeSortie(Poignee processus, std::uint32_t& code) {
  auto it = objets_.find(processus);
  if (it == objets_.end() || it->second.genre != Genre::ouvrier) return false;
  code = ouvriers[it->second.ouvrier].code;
  return true;
}

void FauxService::terminer(Poignee processus, std::uint32_t code) {
  auto it = objets_.find(processus);
  if (it == objets_.end() || it->second.genre != Genre::ouvrier) return;
  Ouvrier& w = ouvriers[it->second.ouvrier];
  w.termine = true;
  w.code = code;
  // Replaces any end already scheduled. With terminaisonSansEffet, the request and its code are
  // recorded but finA stays as it was.
  if (!terminaisonSansEffet) w.finA = t + 50;
}

FauxService::Poignee FauxService::ouvrirGestionnaire(AccesGestionnaire, std::uint32_t& erreur) {
  if (gestionnaireRefuse) {
    erreur = erreurGestionnaire;
    return 0;
  }
  return nouveau(Genre::gestionnaire);
}

FauxService::Poignee FauxService::ouvrirService(Poignee, AccesService, std::uint32_t& erreur) {
  if (!existe) {
    erreur = agent::service::kErreurServiceInexistant;
    return 0;
  }
  if (marque && ouvertureMarqueeRefusee) {
    erreur = agent::service::kErreurMarqueSuppression;
    return 0;
  }
  return nouveau(Genre::service);
}

FauxService::Poignee FauxService::creerService(Poignee, const std::wstring& ligne,
                                               std::uint32_t& erreur) {
  if (existe && marque) {
    erreur = agent::service::kErreurMarqueSuppression;
    return 0;
  }
  if (erreurCreation) {
    erreur = erreurCreation;
    return 0;
  }
  existe = true;
  ligneEnregistree = ligne;
  ++creations;
  return nouveau(Genre::service);
}

bool FauxService::reconfigurer(Poignee, const std::wstring& ligne, std::uint32_t& erreur) {
  if (marque) {
    erreur = agent::service::kErreurMarqueSuppression;
    return false;
  }
  ligneEnregistree = ligne;
  ++reconfigurations;
  return true;
}

bool FauxService::reconfigurerSansChangement(Poignee, std::uint32_t& erreur) {
  if (marque) {
    erreur = agent::service::kErreurMarqueSuppression;
    return false;
  }
  return true;
}

// Only the front entry is tested, so changes apply in the order queued. The exit codes become
// visible together with the stopped state, not when the stop is sent.
void FauxService::avancer() {
  while (!aVenir.empty() && aVenir.front().first <= t) {
    etat = aVenir.front().second;
    if (etat == kArrete) {
      sortieWin32 = sortieApresArret;
      sortieService = specifiqueApresArret;
    }
    aVenir.erase(aVenir.begin());
  }
}

bool FauxService::demarrerService(Poignee, std::uint32_t& erreur) {
  // Catching up first lets a stop that has just come due free the service; otherwise this start
  // would be refused as already running.
  avancer();
  if (marque) {
    erreur = agent::service::kErreurMarqueSuppression;
    return false;
  }
  if (erreurDemarrage) {
    erreur = erreurDemarrage;
    return false;
  }
  if (etat != kArrete) {
    erreur = agent::service::kErreurDejaLance;
    return false;
  }
  ++demarrages;
  etat = kDemarrage;
  if (!demarrageBloque) aVenir.push_back({t + delaiDemarrage, kEnMarche});
  return true;
}

bool FauxService::etatDuService(Poignee, Statut& statut) {
  // A refused query leaves both the pending changes and the caller's statut untouched.
  if (requeteRefusee) return false;
  avancer();
  statut.etat = etat;
  statut.sortieWin32 = sortieWin32;
  statut.sortieService = sortieService;
  return true;
}

bool FauxService::marquerSuppression(Poignee, std::uint32_t& erreur) {
  if (erreurSuppression) {
    erreur = erreurSuppression;
    return false;
  }
  // The service still exists after this, but starting or reconfiguring it now fails with
  // kErreurMarqueSuppression.
  marque = true;
  return true;
}

void FauxService::envoyerArret(Poignee) {
  avancer();
  ++arretsEnvoyes;
  // The control is counted even when ignored. A service still starting is not stopped by it and
  // goes on to running.
  if (etat != kEnMarche) return;
  etat = kArretEnCours;
  aVenir.push_back({t + delaiArret, kArrete});
}

}  // namespace test

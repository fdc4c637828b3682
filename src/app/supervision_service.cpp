/*
 * Installs, removes and runs a Windows service that keeps one worker process going in the console
 * session. installer and retirer drive the service control manager from outside. Inside the
 * service, executer loops until arret_ is signalled, while gestionnaire answers controls on
 * another thread. Both threads replace the worker through reprendreLaSessionActive under
 * verrouOuvrier_, and report through rapporter under verrouEtat_. Removal spans both processes:
 * retirer sets the deletion mark and then sends the stop, sequenceArret finds the mark and has the
 * identity erased, and the exit codes carry the outcome back to retirer.
 */
#include "app/supervision_service.h"

#include <cstdio>

#include "agent/journal_agent.h"
#include "agent/securite_noyau.h"
#include "agent/textes_service.h"

namespace agent::service {
namespace {

// Gives printf-style arguments one fixed type whatever std::uint32_t is an alias of, since a
// variadic call does not convert them to what the format expects.
unsigned long ul(std::uint32_t v) { return static_cast<unsigned long>(v); }

constexpr char kCheminIllisibleInstallation[] =
    "service: chemin de l'executable illisible \xe2\x80\x94 installation refusee";
constexpr char kCheminIllisibleOuvrier[] =
    "service: chemin de l'executable illisible \xe2\x80\x94 ouvrier non lance";
constexpr char kFormatExecutableRefuse[] =
    "service: installation refusee, executable modifiable par un autre compte que SYSTEM et "
    "Administrateurs : %s";
constexpr char kDonneesNonSecurisees[] =
    "service: installation refusee, dossier de donnees non securise";

// Closes what it holds when the scope ends, on every path.
class Tenue {
 public:
  Tenue(Plateforme& p, Poignee h) : p_(p), h_(h) {}
  ~Tenue() {
    if (h_) p_.fermerService(h_);
  }
  // A copy would close the same handle a second time.
  Tenue(const Tenue&) = delete;
  Tenue& operator=(const Tenue&) = delete;
  Poignee get() const { return h_; }
  explicit operator bool() const { return h_ != 0; }

 private:
  Plateforme& p_;
  Poignee h_;
};

// Polls every 200 ms, from the first query, for at most 30 s, until the
// state is `voulu` or anything but a pending one; false when a query failed
// or the time ran out while still pending.
bool attendreEtat(Plateforme& p, Poignee s, std::uint32_t voulu, Statut& st) {
  const std::uint64_t debut = p.tickMs();
  for (;;) {
    if (!p.etatDuService(s, st)) return false;
    // Tested before the clock, so a state reached just at the deadline still counts. Only `voulu`
    // ends the wait with true; in another state the polling goes on.
    if (st.etat == voulu) return true;
    if (p.tickMs() - debut >= kDelaiDuRetrait) return false;
    p.dormir(kPasDuRetrait);
  }
}

}  // namespace

// The quotes keep a path with blanks in one piece: C:\A B\x.exe becomes "C:\A B\x.exe" --service.
// Unquoted, Windows could take C:\A as the program.
std::wstring ligneDeCommande(const std::wstring& chemin, const wchar_t* role) {
  return L"\"" + chemin + L"\" " + role;
}

bool estOuvertureDeSession(const std::wstring& nom) {
  static constexpr wchar_t kNom[] = L"winlogon.exe";
  // sizeof counts the terminator too, 13 characters for a 12-letter name, hence the -1. Equal
  // lengths also keep kNom[i] in range below.
  if (nom.size() != sizeof(kNom) / sizeof(wchar_t) - 1) return false;
  for (std::size_t i = 0; i < nom.size(); ++i) {
    wchar_t c = nom[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kNom[i]) return false;
  }
  return true;
}

// True means registered and started, or already running. Nothing is rolled back: if the start is
// refused after the creation, the service stays registered and a later call finds it as
// `existant`.
bool installer(Plateforme& p) {
  const std::wstring chemin = p.cheminExecutable();
  if (chemin.empty()) {
    agentLog("%s", kCheminIllisibleInstallation);
    return false;
  }
  // Whoever may replace the program (or plant a library beside it) would
  // run as SYSTEM at the next start.
  const std::string refus = p.refusDeLExecutable(chemin);
  if (!refus.empty()) {
    agentLog(kFormatExecutableRefuse, refus.c_str());
    return false;
  }
  std::uint32_t erreur = 0;
  // Declared before the service handles, so it is destroyed after them. `erreur` is shared by the
  // calls below and has to be read before the next one overwrites it.
  Tenue gestionnaire(p, p.ouvrirGestionnaire(Plateforme::AccesGestionnaire::creation, erreur));
  if (!gestionnaire) {
    agentLog(textes_service::kFormatGestionnaireInaccessible, ul(erreur));
    return false;
  }
  // Only now, with an administrator's rights shown: nothing is moved for a
  // caller who could not install anyway.
  if (!p.securiserDonnees()) {
    agentLog("%s", kDonneesNonSecurisees);
    return false;
  }
  const std::wstring ligne = ligneDeCommande(chemin, L"--service");

  // Why the opening failed is not examined: the creation is tried in each case, and its own error
  // is the one logged.
  Tenue existant(p, p.ouvrirService(gestionnaire.get(), Plateforme::AccesService::miseAJour, erreur));
  if (existant) {
    // A service marked for deletion (an earlier removal still under way)
    // refuses both calls with 1072 and will vanish: that is a failure, not
    // an update. A service that already runs keeps running.
    if (!p.reconfigurer(existant.get(), ligne, erreur)) {
      agentLog(textes_service::kFormatReconfigurationRefusee, ul(erreur));
      return false;
    }
    // Error 1056 means the service is already running, which is the result wanted here.
    if (!p.demarrerService(existant.get(), erreur) && erreur != kErreurDejaLance) {
      agentLog(textes_service::kFormatDemarrageRefuse, ul(erreur));
      return false;
    }
    agentLog("%s", textes_service::kDejaPresent);
    return true;
  }

  Tenue cree(p, p.creerService(gestionnaire.get(), ligne, erreur));
  if (!cree) {
    agentLog(textes_service::kFormatCreationRefusee, ul(erreur));
    return false;
  }
  if (!p.demarrerService(cree.get(), erreur) && erreur != kErreurDejaLance) {
    agentLog(textes_service::kFormatDemarrageRefuse, ul(erreur));
    return false;
  }
  agentLog("%s", textes_service::kEnregistre);
  return true;
}

// True only when the service is absent, or when it was running, got marked, stopped and reported
// exit code 0. The steps after the opening go on even if one of them fails, so the final log line
// can show which did.
bool retirer(Plateforme& p) {
  std::uint32_t erreur = 0;
  Tenue gestionnaire(p, p.ouvrirGestionnaire(Plateforme::AccesGestionnaire::connexion, erreur));
  if (!gestionnaire) return false;
  Tenue service(p, p.ouvrirService(gestionnaire.get(), Plateforme::AccesService::retrait, erreur));
  if (!service) {
    if (erreur != kErreurServiceInexistant)
      agentLog(textes_service::kFormatRetraitNonOuvert, ul(erreur));
    // A service that does not exist (1060) counts as removed, without a log line.
    return erreur == kErreurServiceInexistant;
  }
  const Poignee s = service.get();

  // The erasure happens inside the service, so it must run when it sees
  // the deletion mark.
  bool enMarche = false;
  // This limit covers only the pending states met here; attendreEtat counts its own 30 s after a
  // restart.
  const std::uint64_t debut = p.tickMs();
  for (;;) {
    Statut st;
    if (!p.etatDuService(s, st)) break;
    if (st.etat == kDemarrage || st.etat == kArretEnCours) {
      if (p.tickMs() - debut < kDelaiDuRetrait) {
        p.dormir(kPasDuRetrait);
        continue;
      }
      break;
    }
    // A stopped service is started just to be stopped again, because the erasure is part of its
    // stop sequence.
    if (st.etat == kArrete) {
      if (!p.demarrerService(s, erreur)) {
        agentLog(textes_service::kFormatRetraitNonRedemarre, ul(erreur));
        break;
      }
      Statut apres;
      enMarche = attendreEtat(p, s, kEnMarche, apres);
      if (!enMarche) agentLog("%s", textes_service::kRetraitSansMarche);
      break;
    }
    enMarche = st.etat == kEnMarche;
    break;
  }

  // The mark has to come before the stop: sequenceArret looks for it while stopping, and would
  // otherwise end normally with nothing erased. The stop is sent even if the marking was refused.
  const bool supprime = p.marquerSuppression(s, erreur);
  if (!supprime) agentLog(textes_service::kFormatSuppressionRefusee, ul(erreur));
  p.envoyerArret(s);

  Statut st;
  if (!attendreEtat(p, s, kArrete, st) || st.etat != kArrete) {
    agentLog(textes_service::kFormatArretNonConstate, ul(kDelaiDuRetrait / 1000));
    return false;
  }
  Statut fin;
  const bool lu = p.etatDuService(s, fin);
  if (!lu) return false;
  // Exit code 0 alone proves little, as a service that never ran its stop sequence may show it
  // too; hence the two flags. A failed erasure gives 1066 with service code 1, so `ok` is false.
  const bool ok = supprime && enMarche && fin.sortieWin32 == 0;
  if (!ok)
    agentLog(textes_service::kFormatRetraitNonEfface, enMarche ? 1 : 0, supprime ? 1 : 0,
             ul(fin.sortieWin32), ul(fin.sortieService));
  return ok;
}

// The platform is kept by reference and must outlive this object, whose destructor still closes
// handles through it.
Service::Service(Plateforme& plateforme, ServicesDuRetrait retrait)
    : p_(plateforme), retrait_(std::move(retrait)) {}

// Closes whatever is left. After a full executer the three handles are already 0, so this matters
// when the run did not get that far.
Service::~Service() {
  std::lock_guard<std::mutex> l(verrouOuvrier_);
  if (processusOuvrier_) p_.fermer(processusOuvrier_);
  if (const Poignee a = arret_.exchange(0)) p_.fermer(a);
  if (demandeArret_) p_.fermer(demandeArret_);
}

bool Service::aUnOuvrier() const {
  std::lock_guard<std::mutex> l(verrouOuvrier_);
  return processusOuvrier_ != 0;
}

Statut Service::statut() const {
  // The copy is made under the lock so that its six fields belong to one report.
  std::lock_guard<std::mutex> l(verrouEtat_);
  return etat_;
}

void Service::rapporter(std::uint32_t etat, std::uint32_t controles, std::uint32_t win32,
                        std::uint32_t specifique, bool pointSuivant, std::uint32_t indication) {
  // Held across the platform call as well, so that reports from the two threads go out in the
  // order in which the record changed.
  std::lock_guard<std::mutex> l(verrouEtat_);
  etat_.etat = etat;
  etat_.controles = controles;
  etat_.sortieWin32 = win32;
  etat_.sortieService = specifique;
  // Pending reports count up and the others reset to 0: starting gives 1, running 0, a stop
  // control 1, and a query during that stop 2.
  etat_.pointDeControle = pointSuivant ? etat_.pointDeControle + 1 : 0;
  etat_.indicationMs = indication;
  p_.rapporter(etat_);
}

void Service::executer() {
  arret_.store(p_.creerEvenementArret());
  if (!arret_.load()) {
    // Without it nothing could ever end the loop: refuse to run rather than
    // keep a worker the service cannot stop.
    agentLog("%s", textes_service::kSansEvenementArret);
    // 1066 says that the service's own code is the one to read: 3 here, 1 for an incomplete
    // erasure, 2 when the deletion mark could not be checked.
    rapporter(kArrete, 0, kErreurSpecifique, 3, false, 0);
    return;
  }

  std::uint32_t erreurDemande = 0;
  bool etrangere = false;
  demandeArret_ = p_.creerDemandeArret(erreurDemande);
  if (demandeArret_ && erreurDemande == kErreurDejaExistant) {
    // Someone made the name first: only an event that LocalSystem owns can
    // be ours (an earlier instance of this service).
    if (!memeCompte(p_.proprietaire(demandeArret_), compteSysteme())) {
      p_.fermer(demandeArret_);
      // With 0 the worker can still be stopped: arreterOuvrier then sends no request, waits its 3
      // s and ends the process by force.
      demandeArret_ = 0;
      etrangere = true;
    }
  }

  rapporter(kDemarrage, 0, 0, 0, true, kIndicationAttente);
  agentLog("%s", textes_service::kDemarre);
  if (etrangere)
    agentLog("%s", textes_service::kDemandeEtrangere);
  else if (!demandeArret_)
    agentLog(textes_service::kFormatDemandeNonCreee, ul(erreurDemande));
  // Controls are accepted only from here, once arret_ exists, because the stop control works by
  // signalling it.
  rapporter(kEnMarche, kControlesEnMarche, 0, 0, false, 0);

  // Starts the first worker at once instead of after the first 5 s wait.
  reprendreLaSessionActive();
  for (;;) {
    const Poignee a = arret_.load();
    if (!a) break;
    // One wait serves as both stop signal and timer: a timeout after 5 s leads to the next
    // supervision step.
    const Attente r = p_.attendre(a, kPasDeSupervision);
    if (r == Attente::signale) break;
    if (r == Attente::echec) p_.dormir(kPasDeSupervision);  // never a busy loop
    reprendreLaSessionActive();
  }

  std::uint32_t win32 = 0, specifique = 0;
  sequenceArret(win32, specifique);
  // Comes after the whole stop sequence, since Windows may end the process once it is reported
  // stopped, and retirer reads the two exit codes from this report.
  rapporter(kArrete, 0, win32, specifique, false, 0);
  {
    // A session event may be testing this event on the handler thread. Under the lock,
    // reprendreLaSessionActive sees either an open handle or 0.
    std::lock_guard<std::mutex> l(verrouOuvrier_);
    if (const Poignee a = arret_.exchange(0)) p_.fermer(a);
  }
  if (demandeArret_) {
    p_.fermer(demandeArret_);
    demandeArret_ = 0;
  }
}

std::uint32_t Service::gestionnaire(std::uint32_t controle, std::uint32_t evenement,
                                    std::optional<std::uint32_t> sessionEvenement) {
  switch (controle) {
    case kControlePreArret:
      agentLog("%s", textes_service::kWindowsSArrete);
      // Set before the event is signalled, because sequenceArret reads it to choose the departure
      // notice and the logged cause.
      arretDuSysteme_.store(true);
      [[fallthrough]];
    case kControleArret:
      // Reported before the signal: the other way round, the main thread could send its final
      // kArrete first and this pending state would overwrite it.
      rapporter(kArretEnCours, 0, 0, 0, true, kIndicationAttente);
      if (const Poignee a = arret_.load()) p_.signaler(a);
      return 0;
    case kControleInterroger: {
      std::uint32_t etat;
      {
        // The inner block frees the mutex before rapporter, which locks it again; std::mutex is
        // not recursive.
        std::lock_guard<std::mutex> l(verrouEtat_);
        etat = etat_.etat;
      }
      if (etat == kEnMarche)
        rapporter(kEnMarche, kControlesEnMarche, 0, 0, false, 0);
      else
        rapporter(etat, 0, 0, 0, etat != kArrete, 0);
      return 0;
    }
    case kControleAlimentation:
      if (evenement == kSuspension)
        agentLog("%s", textes_service::kMiseEnVeille);
      else if (evenement == kRepriseAutomatique)
        agentLog("%s", textes_service::kReveil);
      return 0;
    case kControleSession:
      agentLog(textes_service::kFormatSession, textes_service::motsEvenementSession(evenement),
               ul(sessionEvenement.value_or(kAucuneSession)), ul(evenement));
      // The session in the event is only logged. The step asks for the console session itself, so
      // repeated or unrelated events leave a good worker alone.
      reprendreLaSessionActive();
      return 0;
    default:
      return kErreurNonImplemente;
  }
}

// Keeps a live worker that is in the console session, and otherwise replaces it. The lock is held
// throughout, so the timer and a session event cannot both launch one.
void Service::reprendreLaSessionActive() {
  std::lock_guard<std::mutex> l(verrouOuvrier_);
  const Poignee a = arret_.load();
  // A zero wait only tests the event. Once a stop is signalled, or the test fails, no new worker
  // is started, so none can appear after sequenceArret has stopped the last one.
  if (!a || p_.attendre(a, 0) != Attente::delai) return;
  const std::uint32_t console = p_.sessionConsole();
  // With no console session, a worker that exists is left as it is.
  if (console == kAucuneSession) return;
  // A worker in session 1 is kept while the console is 1. It is replaced if the console becomes 2,
  // or if its process has ended, which makes the wait return signale.
  if (processusOuvrier_ && sessionOuvriere_.load() == console &&
      p_.attendre(processusOuvrier_, 0) == Attente::delai)
    return;
  arreterOuvrier(journal_demarrage::Cause::sessionChangee);
  lancerOuvrier(console);
}

// The caller holds verrouOuvrier_ and has cleared the previous worker, whose handle would be
// overwritten below. Each failure leaves processusOuvrier_ at 0, so the next supervision step
// tries again.
void Service::lancerOuvrier(std::uint32_t session) {
  if (session == kAucuneSession) return;
  const std::wstring chemin = p_.cheminExecutable();
  if (chemin.empty()) {
    agentLog("%s", kCheminIllisibleOuvrier);
    return;
  }
  std::uint32_t pid = 0;
  std::vector<Processus> liste;
  if (p_.instantane(liste)) {
    for (const Processus& pr : liste) {
      std::uint32_t s = 0;
      // Each interactive session has its own winlogon, so the name is not enough. The name is
      // compared first, which spares a session query for the other processes.
      if (estOuvertureDeSession(pr.nom) && p_.sessionDuProcessus(pr.pid, s) && s == session) {
        pid = pr.pid;
        break;
      }
    }
  }
  if (pid == 0) {
    agentLog(textes_service::kFormatAucuneOuverture, ul(session));
    return;
  }
  std::uint32_t erreur = 0;
  const Poignee processus = p_.ouvrirProcessus(pid, erreur);
  if (!processus) {
    agentLog(textes_service::kFormatOuvertureRefusee, ul(pid), ul(erreur));
    return;
  }
  // Takes over `processus` and closes it; dupliquerJeton does the same with `jeton`. That is why
  // the failure paths close nothing and only `copie` is closed here.
  const Poignee jeton = p_.ouvrirJeton(processus, erreur);
  if (!jeton) {
    agentLog(textes_service::kFormatJetonIllisible, ul(erreur));
    return;
  }
  const Poignee copie = p_.dupliquerJeton(jeton, erreur);
  if (!copie) {
    agentLog(textes_service::kFormatDuplicationImpossible, ul(erreur));
    return;
  }
  // A failure is logged but does not stop the launch: the token was copied from a process found in
  // this same session.
  if (!p_.poserSession(copie, session, erreur))
    agentLog(textes_service::kFormatSessionNonPosee, ul(session), ul(erreur));
  std::uint32_t pidOuvrier = 0;
  const Poignee ouvrier = p_.lancerSous(
      copie, ligneDeCommande(chemin, L"--session"), pidOuvrier, erreur);
  p_.fermer(copie);
  if (!ouvrier) {
    agentLog(textes_service::kFormatLancementRefuse, ul(erreur));
    return;
  }
  processusOuvrier_ = ouvrier;
  sessionOuvriere_.store(session);
  agentLog(textes_service::kFormatOuvrierLance, ul(session), ul(pidOuvrier));
}

// The caller holds verrouOuvrier_. Whichever way the worker ends, its handle is closed and the
// fields are back to "no worker" on return.
void Service::arreterOuvrier(journal_demarrage::Cause cause) {
  if (!processusOuvrier_) return;
  // A worker that ended by itself gets its exit code logged, and `cause` goes unused.
  if (p_.attendre(processusOuvrier_, 0) == Attente::signale) {
    std::uint32_t code = 0;
    if (!p_.codeDeSortie(processusOuvrier_, code)) code = 0;
    agentLog(textes_service::kFormatOuvrierSorti, ul(code));
  } else {
    if (demandeArret_) p_.signaler(demandeArret_);
    char maniere[32];
    // The worker has 3 s to leave on request. After that it is terminated and given up to 5 s to
    // disappear, so a stop may take about 8 s.
    if (p_.attendre(processusOuvrier_, kAttenteDemande) == Attente::signale) {
      std::snprintf(maniere, sizeof maniere, "%s", textes_service::kManiereDemande);
    } else {
      p_.terminer(processusOuvrier_, 0);
      p_.attendre(processusOuvrier_, kAttenteImposee);
      std::snprintf(maniere, sizeof maniere, textes_service::kFormatManiereImposee,
                    ul(kAttenteDemande / 1000));
    }
    agentLog(textes_service::kFormatOuvrierArrete, journal_demarrage::texteCause(cause), maniere);
    // Left signalled, the request would also tell the next worker to stop.
    if (demandeArret_) p_.reinitialiser(demandeArret_);
  }
  p_.fermer(processusOuvrier_);
  processusOuvrier_ = 0;
  sessionOuvriere_.store(kAucuneSession);
}

void Service::sequenceArret(std::uint32_t& win32, std::uint32_t& specifique) {
  const bool systeme = arretDuSysteme_.load();
  if (systeme) {
    // An unset function gives 0, which logs nothing.
    const std::int32_t r = retrait_.annoncerDepart ? retrait_.annoncerDepart() : 0;
    if (r == 1)
      agentLog(textes_service::kFormatDepartAnnonce, textes_service::kDepartRecu);
    else if (r != 0)
      agentLog(textes_service::kFormatDepartAnnonce, textes_service::kDepartSansReponse);
  }
  {
    std::lock_guard<std::mutex> l(verrouOuvrier_);
    arreterOuvrier(systeme ? journal_demarrage::Cause::systemeArrete
                           : journal_demarrage::Cause::serviceArrete);
  }

  std::uint32_t erreur = 0;
  bool marque = false, lu = false;
  {
    // The block closes both handles before the clean-up. Windows deletes a marked service only
    // once it has stopped and every handle to it is closed.
    Tenue g(p_, p_.ouvrirGestionnaire(Plateforme::AccesGestionnaire::connexion, erreur));
    if (g) {
      Tenue s(p_, p_.ouvrirService(g.get(), Plateforme::AccesService::configuration, erreur));
      if (s) {
        // A change that alters nothing reveals the mark: success means not marked, 1072 means
        // marked. Another error, such as 5 (access denied), leaves both flags false.
        lu = p_.reconfigurerSansChangement(s.get(), erreur);
        marque = !lu && erreur == kErreurMarqueSuppression;
      } else {
        marque = erreur == kErreurMarqueSuppression;
      }
    }
  }
  win32 = 0;
  specifique = 0;
  if (lu) {
    agentLog("%s", textes_service::kArrete);
  } else if (marque) {
    nettoyerLeRetrait(win32, specifique);
  } else {
    // Without a clear answer nothing is erased, and code 2 reports the doubt instead of a normal
    // stop.
    agentLog("%s", textes_service::kSuppressionNonLue);
    agentLog("%s", textes_service::kArrete);
    win32 = kErreurSpecifique;
    specifique = 2;
  }
}

// Runs only when the deletion mark was found. win32 and specifique arrive as 0 and change only if
// an erasure fails; the declaration's outcome is logged but does not hold the erasure back.
void Service::nettoyerLeRetrait(std::uint32_t& win32, std::uint32_t& specifique) {
  std::vector<std::string> telephones;
  try {
    if (retrait_.empreintesDesTelephones) telephones = retrait_.empreintesDesTelephones();
  } catch (...) {
    // The departure is still declared, with an empty list.
    telephones.clear();
  }
  // Declared while the identity still exists: the declaration is signed
  // with it.
  int status = 0;
  const declaration::Issue issue = retrait_.declarerDepart
                                       ? retrait_.declarerDepart(telephones, status)
                                       : declaration::Issue::injoignable;
  agentLog(textes_service::kFormatLigneDeclaration,
           declaration::ligneDuJournal(issue, status).c_str());

  // Two separate statements, so that a failed key erasure does not prevent the phones from being
  // erased. An unset function counts as a failure.
  const bool cle = retrait_.effacerIdentite && retrait_.effacerIdentite();
  const bool tel = retrait_.effacerTelephones && retrait_.effacerTelephones();
  if (cle && tel) {
    try {
      // The folder is tried only after both erasures, since only an empty one can go. An exception
      // here does not turn the finished erasure into a failure.
      if (retrait_.dossierIdentite) p_.supprimerDossierVide(retrait_.dossierIdentite());
    } catch (...) {
    }
    agentLog("%s", textes_service::kIdentiteEffacee);
    agentLog("%s", textes_service::kArrete);
    return;
  }
  agentLog(textes_service::kFormatIdentiteNonEffacee,
           cle ? textes_service::kCleEffacee : textes_service::kEnEchec,
           tel ? textes_service::kTelephonesEffaces : textes_service::kEnEchec);
  agentLog("%s", textes_service::kArrete);
  // retirer reads this pair once the service has stopped, and returns false because the first
  // value is not 0.
  win32 = kErreurSpecifique;
  specifique = 1;
}

}  // namespace agent::service

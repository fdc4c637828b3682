/*
 * Turns the command line into a role and runs it: installing or removing the service, running as
 * the service, or running the agent as worker or ordinary process. lancer picks the role and hands
 * the agent roles to agentOrdinaire, which takes the single-instance lock, logs the start, starts
 * the subsystems in a fixed order and then does not return. System calls go through Systeme and
 * subsystems through Ensemble, so the sequence itself is independent of the platform.
 * EnsembleDuProcessus is the real set: it owns the session holder that the local API, the command
 * server and the directory client share.
 */
#include "app/roles.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent/displays.h"
#include "agent/journal_agent.h"
#include "agent/power_watch.h"
#include "agent/relay_config.h"
#include "agent/securite_noyau.h"
#include "agent/tasks_watch.h"
#include "agent/veille.h"
#include "input/curseur_session.h"
#include "input/entree_session.h"
#include "input/manettes_session.h"
#include "input/manettes_vigem.h"
#include "local/local_api.h"
#include "local/masquage.h"
#include "local/masquage_decisions.h"
#include "local/presence.h"
#include "local/presse_papier.h"
#include "network/ice_candidates.h"
#include "network/ice_gather.h"
#include "network/tls_relai.h"
#include "port/tcp_serveur.h"
#include "session/prise_commandes.h"
#include "sound/coupure_sur_place.h"
#include "sound/son_de_session.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "video/ouverture_encodeur.h"

namespace roles {

namespace {

constexpr char kNoteSansCompte[] =
    "ouvrier: verrou d'unicite non pose : compte du processus ou descripteur illisible";
// Used both when the existing lock belongs to another account and when its creation is refused; in
// both cases the agent runs on without the lock.
constexpr char kNoteAutreCompte[] = "ouvrier: verrou d'unicite pris par un autre compte, ignore";

}  // namespace

journal_demarrage::Bilan SystemeCommun::constat() { return journal_demarrage::constatDuDemarrage(); }
std::int64_t SystemeCommun::secondesDepuisDemarrage() {
  return journal_demarrage::secondesDepuisDemarrage();
}
// The line goes through "%s" so that a percent sign inside it is not read as a conversion.
void SystemeCommun::journal(const std::string& ligne) { agentLog("%s", ligne.c_str()); }
bool SystemeCommun::demarrerReseau() { return port::demarrerReseau(); }

// A missing splitter or an unreadable command line counts as "flag absent", which leads
// choisirRole to the ordinary role. The match is on the whole argument, at any position.
bool drapeauPresent(const Decoupage& decouper, std::u16string_view drapeau) {
  if (!decouper) return false;
  const auto arguments = decouper();
  if (!arguments) return false;
  for (const auto& a : *arguments) {
    if (a == drapeau) return true;
  }
  return false;
}

// The order of the tests is the precedence when several flags are given: the service and session
// flags together give Role::service, and lancer looks for the session flag again if it has to fall
// back.
Role choisirRole(const Decoupage& decouper) {
  if (drapeauPresent(decouper, kDrapeauInstaller)) return Role::installation;
  if (drapeauPresent(decouper, kDrapeauRetirer)) return Role::retrait;
  if (drapeauPresent(decouper, kDrapeauService)) return Role::service;
  if (drapeauPresent(decouper, kDrapeauSession)) return Role::ouvrier;
  return Role::ordinaire;
}

std::string ligneDeDemarrage(const char* version, std::int64_t depuisDemarrage,
                             const journal_demarrage::Bilan& bilan) {
  char tampon[kTailleLigneDemarrage];
  const char* verdict = journal_demarrage::texteVerdict(bilan.verdict);
  int n;
  // A negative age means there is no last line to date, so the shorter text is used. With an age
  // of 42 the line says "derniere ligne il y a 42 s" before the verdict.
  if (bilan.age >= 0) {
    n = std::snprintf(tampon, sizeof tampon,
                      "agent: demarrage %s ; Windows demarre depuis %lld s ; agent precedent : "
                      "derniere ligne il y a %lld s, %s",
                      version, static_cast<long long>(depuisDemarrage),
                      static_cast<long long>(bilan.age), verdict);
  } else {
    n = std::snprintf(tampon, sizeof tampon,
                      "agent: demarrage %s ; Windows demarre depuis %lld s ; agent precedent : %s",
                      version, static_cast<long long>(depuisDemarrage), verdict);
  }
  // Only a formatting error is negative. A text longer than the buffer is cut but still ends with
  // a zero, so the string below is valid.
  if (n < 0) return {};
  return std::string(tampon);
}

// Only a lock already held by the same account makes the process leave. Every other failure lets
// it run without the lock and returns a note, which agentOrdinaire writes after its own start
// lines.
Verrou poserVerrou(Systeme& systeme, std::uint32_t session) {
  Verrou v;
  const auto compte = systeme.compteDuProcessus();
  if (!compte || compte->empty()) {
    v.note = kNoteSansCompte;
    return v;
  }
  const CreationVerrou c = systeme.creerVerrou(session, *compte);
  switch (c.issue) {
    case IssueVerrou::pris:
      break;
    case IssueVerrou::existant:
      if (agent::memeCompte(systeme.proprietaireDuVerrou(), *compte)) {
        v.quitter = true;
        break;
      }
      // The lock of another account must not keep this agent from starting, so it is let go and
      // the start continues.
      systeme.lacherVerrou();
      v.note = kNoteAutreCompte;
      break;
    case IssueVerrou::refuse:
      v.note = kNoteAutreCompte;
      break;
    case IssueVerrou::sansDescripteur:
      v.note = kNoteSansCompte;
      break;
    case IssueVerrou::echec:
      v.note = "ouvrier: verrou d'unicite non pose (" + std::to_string(c.erreur) + ")";
      break;
  }
  return v;
}

namespace {

// Without a stop request it can wait on, the worker logs why and runs on:
// the service ends it by force when it stops.
void continuerSansDemande(Systeme& systeme, const std::string& ligne) {
  systeme.journal(ligne);
  // This must not return: finDeLOuvrier has no return after its calls, and would otherwise go on
  // to use a stop request that was not opened or was already closed.
  for (;;) systeme.dormirPourToujours();
}

// Runs on the worker's main thread once everything has started. It opens the service's stop
// request, checks who owns it, waits for it, and only then shuts down.
void finDeLOuvrier(Systeme& systeme, Ensemble& ensemble) {
  std::uint32_t erreur = 0;
  if (!systeme.ouvrirArret(erreur)) {
    continuerSansDemande(systeme, "ouvrier: demande d'arret du service introuvable (" +
                                      std::to_string(erreur) +
                                      ") \xe2\x80\x94 il imposera l'arret");
  }
  // Only a stop request owned by the SYSTEM account is obeyed; one owned by another account, or
  // whose owner does not match, is closed and ignored.
  if (!agent::memeCompte(systeme.proprietaireArret(), agent::compteSysteme())) {
    systeme.fermerArret();
    continuerSansDemande(systeme, "ouvrier: demande d'arret ignoree : objet d'un autre compte");
  }
  if (!systeme.attendreArret(erreur)) {
    // A failed wait is no stop request: the session goes on.
    systeme.fermerArret();
    continuerSansDemande(systeme, "ouvrier: attente de la demande d'arret en echec (" +
                                      std::to_string(erreur) +
                                      ") \xe2\x80\x94 session gardee, le service imposera l'arret");
  }
  // The session ends first, while the presence is still there; the log line comes before terminer,
  // after which nothing more is expected to run.
  ensemble.arreterSession();
  ensemble.retirerPresence();
  systeme.journal("=== orvane-agent arret ===");
  systeme.terminer();
  for (;;) systeme.dormirPourToujours();
}

}  // namespace

// Returns only when the start fails or is not needed: 0 when the same account already runs an
// agent in this session, 1 when the network cannot start. Otherwise the calling thread stays here,
// which keeps the caller's ensemble alive for the threads that use it.
int agentOrdinaire(bool ouvrier, Systeme& systeme, Ensemble& ensemble) {
  const std::uint32_t session = systeme.idSession();
  const Verrou verrou = poserVerrou(systeme, session);
  if (verrou.quitter) return 0;

  // Taken before this function writes its first log line, because the summary describes the last
  // line of the previous agent.
  const journal_demarrage::Bilan bilan = systeme.constat();
  if (ouvrier) {
    systeme.journal("=== ouvrier de service, session " + std::to_string(session) + " ===");
  }
  if (!systeme.demarrerReseau()) return 1;
  systeme.journal("=== orvane-agent starting ===");
  systeme.journal(ligneDeDemarrage(kVersionAgent, systeme.secondesDepuisDemarrage(), bilan));
  if (!verrou.note.empty()) systeme.journal(verrou.note);

  ensemble.poserArretDesManettes();
  ensemble.demarrerAlimentation();
  ensemble.demarrerPresence();
  // Session 0 is where Windows runs services, so an ordinary agent there skips the sound repair; a
  // worker does it whatever its session.
  if (ouvrier || session != 0) ensemble.reparerSon();
  ensemble.demarrerSurveillanceDesTaches();
  ensemble.demarrerServices();

  if (ouvrier) finDeLOuvrier(systeme, ensemble);
  for (;;) systeme.dormirPourToujours();
}

int lancer(const Decoupage& decouper, const RolesDuService& service, Systeme& systeme,
           Ensemble& ensemble) {
  const auto indisponible = [&systeme](const char* drapeau) {
    systeme.journal(std::string("service: role indisponible dans cet executable : ") + drapeau);
    return 1;
  };
  const Role role = choisirRole(decouper);
  if (role == Role::service || role == Role::ouvrier) {
    const auto compte = systeme.compteDuProcessus();
    // An unreadable account is treated like LocalSystem, so the check on the executable is skipped
    // only when the account is known to be another one.
    if (!compte || agent::memeCompte(compte, agent::compteSysteme())) {
      const std::string refus = systeme.refusDeLExecutable();
      if (!refus.empty()) {
        systeme.journal(
            "agent: lancement refuse sous LocalSystem, executable modifiable par un autre compte "
            "que SYSTEM et Administrateurs : " +
            refus);
        return 1;
      }
    }
  }
  switch (role) {
    case Role::installation:
      // An empty function means this executable does not offer the role, as with the default
      // RolesDuService that the Linux entry point passes; the process logs it and ends with 1.
      if (!service.installer) return indisponible("--installer-service");
      return service.installer() ? 0 : 1;
    case Role::retrait:
      if (!service.retirer) return indisponible("--retirer-service");
      return service.retirer() ? 0 : 1;
    case Role::service:
      if (!service.executerCommeService) return indisponible("--service");
      // True means the service ran and has ended. False means the process was not started by the
      // service manager, and it carries on as an agent, as a worker if the session flag is also
      // present.
      if (service.executerCommeService()) return 0;
      systeme.journal("service: lancement hors gestionnaire \xe2\x80\x94 mode ordinaire");
      return agentOrdinaire(drapeauPresent(decouper, kDrapeauSession), systeme, ensemble);
    case Role::ouvrier:
      return agentOrdinaire(true, systeme, ensemble);
    case Role::ordinaire:
      break;
  }
  return agentOrdinaire(false, systeme, ensemble);
}

bool telephoneAppaire(const agent::PairingStore& store, const std::string& empreinte) {
  for (const auto& d : store.devices()) {
    // Stored keys of another length than 32 bytes are passed over, so such an entry can never
    // match a fingerprint.
    if (d.public_key.size() != 32) continue;
    if (pairing::fingerprint(d.public_key) == empreinte) return true;
  }
  return false;
}

// The callbacks keep references to the holder and the command server, so both must outlive the
// client's use of them. The wiring has to be finished before the client's thread starts.
void brancherAnnuaire(agent::DirectoryClient& annuaire, SessionHolder& detenteur,
                      HeartbeatServer& commandes,
                      std::function<bool(const std::string&)> appaire, std::uint16_t portCommandes) {
  annuaire.onRelayCommand = [&commandes](const std::string& commande) {
    return commandes.traiter(commande);
  };
  annuaire.onRemoteCandidates = [&detenteur](const std::vector<ice::Candidate>& recus) {
    // Copied before the mutex is taken, so that only a move happens under it. Without a current
    // session the candidates are dropped.
    std::vector<ice::Candidate> copie = recus;
    std::lock_guard<std::mutex> l(detenteur.mutex);
    if (detenteur.courante) detenteur.courante->setRemoteCandidates(std::move(copie));
  };
  {
    std::lock_guard<std::mutex> l(detenteur.mutex);
    detenteur.estAppaire = std::move(appaire);
  }
  annuaire.onSessionArmed = [&detenteur](const StreamSession::Cles& cles,
                                         const std::string& empreinte) {
    detenteur.armerLaCourante(empreinte, cles);
  };
  annuaire.localCandidates = [&detenteur, portCommandes]() {
    std::vector<ice::Candidate> reflexifs;
    {
      // The mutex covers only the copy of the reflexive candidates; candidatsDuPoste then works
      // without holding up the session holder.
      std::lock_guard<std::mutex> l(detenteur.mutex);
      if (detenteur.courante) reflexifs = detenteur.courante->reflexiveCandidates();
    }
    return ice::candidatsDuPoste(reflexifs, portCommandes);
  };
}

bool candidatReflexif(std::uint32_t adresse, std::uint16_t port, std::uint16_t portLocal,
                      ice::Candidate& sortie) {
  ice::GatherOptions options;
  options.port1 = portLocal;
  return ice::reflexive_candidate(adresse, port, ice::gather_host_candidates(options), 1, sortie);
}

void surveillerAbandons(SessionHolder& detenteur,
                        const std::function<void(std::uint32_t ms)>& dormir) {
  // It sleeps first, so the first check comes one full period after the start. The loop has no
  // exit and needs a thread of its own.
  for (;;) {
    dormir(kPeriodeAbandonMs);
    detenteur.abandonnerSiAbsente();
  }
}

namespace {

// How long the exit handler waits for the gamepad driver service to end.
constexpr int kArretManettesMs = 2000;

class EnsembleDuProcessus final : public Ensemble {
 public:
  explicit EnsembleDuProcessus(const OptionsEnsemble& options) : options_(options) {}

  void demarrerAlimentation() override {
    // Stored before the watch starts, so that it cannot overwrite a state the watch has already
    // reported.
    alimentation_.etat.store(power_watch::kEveille);
    alimentation_.start();
  }

  // std::atexit takes a plain function without arguments, hence the static member and its fixed
  // waiting time.
  void poserArretDesManettes() override { std::atexit(arreterLesManettes); }

  void demarrerPresence() override {
    // The hook is set before the presence starts, so it is in place from the first moment the
    // presence may need it.
    presence::brancherServiceDesTaches(agent::demanderLeServiceDesTaches);
    presence::demarrer();
  }

  void reparerSon() override { audio::CoupureSurPlace::reparer(); }

  void demarrerSurveillanceDesTaches() override {
    taches_ = std::make_unique<agent::TasksWatch>();
    taches_->start();
  }

  void demarrerServices() override {
    api_locale::Services servicesApi;
    servicesApi.empreinteDuFichier = agent::tls::empreinteDuFichier;
    LocalApiServer::Options optionsApi;
    optionsApi.port = options_.portApiLocale;
    api_ = std::make_unique<LocalApiServer>(&detenteur_, std::move(servicesApi), optionsApi);
    // The detached thread holds a bare pointer: api_ must keep this object for as long as the
    // thread runs.
    std::thread([api = api_.get()] { api->run(); }).detach();

    HeartbeatServer::Services services;
    services.listerAffichages = enumerateDisplays;
    services.codeMeilleureChaine = agent::codeMeilleureChaine;
    services.empreinteIdentite = agent::Identity::empreinte;
    services.noterOuverture = presse_papier::noterOuvertureMaintenant;
    services.entourage.priseEnMain = presence::priseEnMain;
    services.entourage.souhaiterMasque = masquage::souhaiter;
    // These two hooks tie standby to sessions: an opening drops a pending screen-off, and an end
    // carries it out if its window still allows it.
    services.entourage.veilleOuverture = veille::ouverture;
    services.entourage.veilleFinDeSession = veille::finDeSession;
    services.entourage.creerPointeur = entree::creerPointeur;
    services.entourage.creerManettes = entree::creerManettes;
    services.entourage.creerCurseurTexte = [] { return entree::creerCurseurTexte(); };
    services.entourage.ouvrirCommandes = session::ouvrirPriseCommandes;
    services.entourage.etatMasque = [] { return masquage::etatCourant(); };
    services.entourage.doitMasquer = masquage::doitMasquer;
    services.entourage.candidatReflexif = candidatReflexif;
    // The same clock is given to detenteur_, so moving it forward in a test moves both together.
    services.entourage.horloge = options_.horloge;
    services.entourage.portCommandesLocal = options_.portCommandes;
    services.entourage.corpsSon = audio::tournerPourSession;
    commandes_ = std::make_unique<HeartbeatServer>(&detenteur_, &alimentation_.etat,
                                                   std::move(services));

    agent::DirectoryClient& annuaire = annuaireDuProcessus();
    brancherAnnuaire(annuaire, detenteur_, *commandes_, [](const std::string& empreinte) {
      return telephoneAppaire(agent::pairingStore(), empreinte);
    }, options_.portCommandes);

    std::thread([&annuaire] { annuaire.run(); }).detach();
    std::thread([d = &detenteur_] {
      surveillerAbandons(*d, [](std::uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      });
    }).detach();
  }

  void arreterSession() override { detenteur_.stop(); }
  void retirerPresence() override { presence::retirer(); }

 private:
  static agent::DirectoryClient& annuaireDuProcessus() {
    static agent::DirectoryClient annuaire;
    // A static initialiser runs once, even with concurrent callers, so the client is fully set up
    // before the first reference to it is handed out and is not set up again later.
    static const bool prepare = [] {
      annuaire.relayConfig = agent::loadRelayConfig;
      annuaire.relayConfigStamp = agent::temoinRelayConfig;
      annuaire.pairingStore = &agent::pairingStore();
      annuaire.running = true;
      return true;
    }();
    static_cast<void>(prepare);
    return annuaire;
  }

  static void arreterLesManettes() { PiloteVigem::arreterService(kArretManettesMs); }

  // Members are built in this order, and detenteur_ reads options_ while it is built, so options_
  // must stay above it. api_ and commandes_ point to detenteur_ and come after it, so they are
  // destroyed first.
  OptionsEnsemble options_;
  std::unique_ptr<agent::TasksWatch> taches_;
  PowerWatch alimentation_;
  SessionHolder detenteur_{options_.horloge};
  std::unique_ptr<LocalApiServer> api_;
  std::unique_ptr<HeartbeatServer> commandes_;
};

}  // namespace

namespace {

// Decimal 1..65535 exactly, else `defaut`.
std::uint16_t portExact(const char* texte, std::uint16_t defaut) {
  if (texte == nullptr || *texte == '\0') return defaut;
  std::uint32_t v = 0;
  for (const char* c = texte; *c != '\0'; ++c) {
    // A sixth character is refused before it is added, so v stays at or below 99999 and cannot
    // overflow. "00080" gives 80, while "65536", "0" and "80a" give the default.
    if (*c < '0' || *c > '9' || c - texte >= 5) return defaut;
    v = v * 10 + static_cast<std::uint32_t>(*c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : defaut;
}

}  // namespace

// Each port falls back on its own: with "0" and "5000", the API port keeps its default and the
// command port becomes 5000.
OptionsEnsemble optionsDeLEnvironnement(const char* portApi, const char* portCommandes) {
  OptionsEnsemble o;
  o.portApiLocale = portExact(portApi, o.portApiLocale);
  o.portCommandes = portExact(portCommandes, o.portCommandes);
  return o;
}

OptionsEnsemble optionsDuRole(Role role, const char* portApi, const char* portCommandes) {
  // The environment counts only for the ordinary role. A process started with the service flag
  // keeps the default ports even when lancer falls back to running it as an ordinary agent.
  if (role != Role::ordinaire) return OptionsEnsemble{};
  return optionsDeLEnvironnement(portApi, portCommandes);
}

std::unique_ptr<Ensemble> ensembleDuProcessus(const OptionsEnsemble& options) {
  return std::make_unique<EnsembleDuProcessus>(options);
}

}  // namespace roles

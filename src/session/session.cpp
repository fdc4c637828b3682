/*
 * Runs one streaming session on two threads and lets a single holder replace, arm or end it. The
 * threads leave their loops when `actif` falls, and whoever holds the session then joins them, so
 * a failing thread only requests the stop and leaves the closing to the holder. Keys and screen
 * lists pass between threads as a value under a mutex plus a generation number, which lets a
 * reader tell cheaply whether it is behind. The destination starts at the relay and follows the
 * address the phone last spoke from.
 */
#include "session/session.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "agent/journal_agent.h"
#include "port/primitives.h"
#include "session/fil_video.h"
#include "session/presence_telephone.h"
#include "session/video_sender.h"

namespace session {

std::string texteIpv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace session

std::vector<pointeur::Ecran> ecransDe(const std::vector<DisplayInfo>& affichages) {
  std::vector<pointeur::Ecran> e;
  e.reserve(affichages.size());
  for (const DisplayInfo& d : affichages)
    e.push_back({d.id, d.desktop.left, d.desktop.top, d.width, d.height});
  return e;
}

// `entourage_` is declared before `horloge_`, so it is already filled when the clock is chosen
// from it. The body reads the members, since the parameters have been moved from.
StreamSession::StreamSession(std::uint64_t id_, std::string ipRelai_, std::uint16_t portVideo_,
                             std::uint16_t portCommandes_, std::vector<DisplayInfo> affichages_,
                             const session::EtatAlimentation* alimentation_,
                             session::Entourage entourage)
    : id(id_),
      ipRelai(std::move(ipRelai_)),
      portVideo(portVideo_),
      portCommandes(portCommandes_),
      affichages(std::move(affichages_)),
      alimentation(alimentation_),
      entourage_(std::move(entourage)),
      horloge_(entourage_.horloge ? entourage_.horloge : &port::horlogeSysteme()) {
  // An address that does not read as IPv4 stays 0.0.0.0, which no phone
  // datagram comes from: every destination then counts as direct.
  adresseRelai_ = {session::lireIpv4(ipRelai).value_or(0), portCommandes};
  // Created before the screens are adopted below, otherwise the model would miss the first list.
  if (entourage_.creerPointeur) modelePointeur = entourage_.creerPointeur();
  if (entourage_.creerManettes) manettesSession = entourage_.creerManettes();
  creation = horloge_->maintenant();
  // With several primary displays the last one wins; with none, the initial screen stays 0.
  for (const DisplayInfo& d : affichages)
    if (d.primary) ecranInitial = d.id;
  adopterEcrans(ecransDe(affichages));
  if (modelePointeur) modelePointeur->ecranInitial(ecranInitial);
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// if nobody stopped the session before.
StreamSession::~StreamSession() { stop(); }

std::int64_t StreamSession::maintenantMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             horloge_->maintenant().time_since_epoch())
      .count();
}

void StreamSession::start() {
  if (demarree_) throw std::logic_error("session deja demarree");
  demarree_ = true;
  // The start time and `actif` are set before the threads exist: a loop that found `actif` false
  // in patienter would leave at once.
  debut = maintenantMs();
  actif = true;
  if (entourage_.priseEnMain) entourage_.priseEnMain(true);
  if (entourage_.veilleOuverture) entourage_.veilleOuverture();
  try {
    filVideo = std::thread([this] { corps(entourage_.corpsVideo, &StreamSession::videoLoop, "video"); });
    filCommandes = std::thread(
        [this] { corps(entourage_.corpsCommandes, &StreamSession::cmdLoop, "commandes"); });
  } catch (...) {
    // The video thread may already be running when the second creation fails. stop() joins
    // whichever thread exists, and the caller still gets the system error.
    stop();
    throw;
  }
}

// Outermost frame of both threads. An exception leaving a thread's function would terminate the
// process, so it becomes a logged stop of this session alone.
void StreamSession::corps(const std::function<void(StreamSession&)>& remplacant,
                          void (StreamSession::*propre)(), const char* nom) {
  try {
    if (remplacant)
      remplacant(*this);
    else
      (this->*propre)();
  } catch (const std::exception& e) {
    arreterSurErreur(nom, e.what());
  } catch (...) {
    arreterSurErreur(nom, "erreur inconnue");
  }
}

void StreamSession::arreterSurErreur(const char* fil, const char* quoi) noexcept {
  // Only the first failure is said: the other thread's own failure on the
  // way down is a consequence.
  if (!enEchec.exchange(true)) {
    // Logging may itself throw, and this function is noexcept: a lost log line must not prevent
    // the stop request below.
    try {
      agentLog("session %016llx: fil %s arrete sur une erreur (%s)",
               static_cast<unsigned long long>(id), fil, quoi);
    } catch (...) {
    }
  }
  // Only a request: this may run on one of the session's own threads, and a thread cannot join
  // itself.
  demanderArret();
}

void StreamSession::demanderArret() noexcept {
  try {
    // Under the wait's mutex, as stop() does, so no wait misses it.
    std::lock_guard<std::mutex> l(mutexArret_);
    actif = false;
  } catch (...) {
    // Taking the lock can throw; the flag still falls, and a wait that misses the notification
    // ends at its timeout.
    actif = false;
  }
  signalArret_.notify_all();
}

// The two flags make this run once, and only after a start. start() sets `demarree_` first, so its
// own failure path gets through here too.
void StreamSession::stop() {
  if (!demarree_ || arretee_) return;
  arretee_ = true;
  if (entourage_.souhaiterMasque) entourage_.souhaiterMasque(false);
  if (entourage_.priseEnMain) entourage_.priseEnMain(false);
  {
    // Under the wait's mutex so that a thread between its test of `actif`
    // and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> l(mutexArret_);
    actif = false;
  }
  signalArret_.notify_all();
  if (filVideo.joinable()) filVideo.join();
  if (filCommandes.joinable()) filCommandes.join();
  {
    // The socket goes only after both joins, because the command thread uses it and the video
    // sender may borrow its descriptor.
    std::lock_guard<std::mutex> l(mutexReseau);
    socketCommandes.reset();
  }
  if (manettesSession) {
    // Both loops have ended by now, so neither can plug a gamepad in behind this call.
    manettesSession->toutDebrancher();
    const std::string bilan = manettesSession->bilanRefus();
    if (!bilan.empty())
      agentLog("session %016llx: manettes: %s", static_cast<unsigned long long>(id),
               bilan.c_str());
  }
  if (entourage_.veilleFinDeSession) entourage_.veilleFinDeSession();
}

// The predicate is tested before waiting and after each wake-up, so a session already stopped
// returns false at once and a spurious wake-up does not shorten the delay.
bool StreamSession::patienter(std::chrono::milliseconds delai) {
  std::unique_lock<std::mutex> l(mutexArret_);
  signalArret_.wait_for(l, delai, [this] { return !actif.load(); });
  return actif.load();
}

void StreamSession::videoLoop() { fil_video::tourner(*this); }

// The three key pointers must each give 32 readable bytes. The generation rises after the copies
// and under the same mutex, so a reader holding the lock never pairs a new number with
// half-written keys.
void StreamSession::arm(const std::uint8_t* envoi, const std::uint8_t* reception,
                        std::uint64_t idLocal, std::uint64_t idPair,
                        const std::uint8_t* cleAcheminement) {
  std::lock_guard<std::mutex> l(mutexCles);
  std::memcpy(cles.envoi.data(), envoi, cles.envoi.size());
  std::memcpy(cles.reception.data(), reception, cles.reception.size());
  cles.idLocal = idLocal;
  cles.idPair = idPair;
  std::memcpy(cles.cleAcheminement.data(), cleAcheminement, cles.cleAcheminement.size());
  generationCles.fetch_add(1);
}

// Temporary copies are covered as well, such as the one a thread receives from clesSiNouvelles.
StreamSession::Cles::~Cles() {
  crypto::wipe(envoi.data(), envoi.size());
  crypto::wipe(reception.data(), reception.size());
  crypto::wipe(cleAcheminement.data(), cleAcheminement.size());
}

// The generation is read again under the lock because arm() may have run since the first test. A
// reader at 1 that finds 3 copies the latest keys once and skips those of 2. Starting from 0, it
// gets false until the first arming.
bool StreamSession::clesSiNouvelles(std::uint32_t& generation, Cles& sortie) {
  if (generationCles.load() == generation) return false;
  std::lock_guard<std::mutex> l(mutexCles);
  sortie = cles;
  generation = generationCles.load();
  return true;
}

void StreamSession::setRemoteCandidates(std::vector<ice::Candidate> candidats) {
  // The command thread punches every entry: whoever hands the list, only a
  // short list of usable addresses gets there.
  ice::TriCandidats tri;
  for (ice::Candidate& c : candidats) tri.ajouter(std::move(c));
  std::vector<ice::Candidate> retenus = tri.prendre();
  // Counted before the list is moved away, for the log line written once the mutex is released.
  const std::size_t n = retenus.size();
  {
    std::lock_guard<std::mutex> l(mutexReseau);
    candidatsTelephone = std::move(retenus);
  }
  if (const std::string bilan = tri.bilan(); !bilan.empty()) agentLog("%s", bilan.c_str());
  agentLog("ice: %zu candidat(s) de l'app recus pour le percement", n);
}

std::vector<ice::Candidate> StreamSession::reflexiveCandidates() const {
  std::lock_guard<std::mutex> l(mutexReseau);
  return candidatsReflexifs;
}

std::vector<ice::Candidate> StreamSession::candidatsDuTelephone() const {
  std::lock_guard<std::mutex> l(mutexReseau);
  return candidatsTelephone;
}

void StreamSession::poserReflexif(std::vector<ice::Candidate> candidats) {
  std::lock_guard<std::mutex> l(mutexReseau);
  candidatsReflexifs = std::move(candidats);
}

// A new socket starts again from the relay: a direct address learned earlier is forgotten until
// suivreSource hears the phone.
void StreamSession::installerPrise(std::unique_ptr<session::PriseCommandes> prise) {
  std::lock_guard<std::mutex> l(mutexReseau);
  socketCommandes = std::move(prise);
  destination = adresseRelai_;
  destinationConnue = true;
  destinationDirecte = false;
}

bool StreamSession::priseOuverte() const {
  std::lock_guard<std::mutex> l(mutexReseau);
  return socketCommandes != nullptr;
}

void StreamSession::suivreSource(const session::AdresseIpv4& source) {
  bool directe = false;
  {
    std::lock_guard<std::mutex> l(mutexReseau);
    // An unchanged source returns here, so the change counter and the log move only on a real
    // switch, including the first address when none was known.
    if (destinationConnue && source == destination) return;
    destination = source;
    destinationConnue = true;
    // Address and port must both match: the relay's host speaking from another port counts as
    // direct.
    destinationDirecte = !(source == adresseRelai_);
    // Copied out so that the log line can be written without holding the network mutex.
    directe = destinationDirecte;
    changementsDestination.fetch_add(1);
  }
  agentLog("session %016llx: emission vers %s:%u (%s)", static_cast<unsigned long long>(id),
           session::texteIpv4(source.adresse).c_str(), static_cast<unsigned>(source.port),
           directe ? "direct" : "relai");
}

// The three values are taken under one lock, so an address is never returned with another
// address's direct flag.
StreamSession::Destination StreamSession::destinationActuelle() const {
  std::lock_guard<std::mutex> l(mutexReseau);
  return {destination, destinationConnue, destinationDirecte};
}

// Takes no lock, because the relay address is set in the constructor and not changed afterwards.
secure::Vers StreamSession::versDe(const session::AdresseIpv4& a) const {
  return a == adresseRelai_ ? secure::kViaRelais : secure::kDirect;
}

bool StreamSession::abandonnee(std::int64_t maintenant) const {
  return masquage::sessionAbandonnee(actif.load(), dernierSigne.load(), debut.load(), maintenant);
}

bool StreamSession::telephonePresent() const {
  return masquage::telephonePresent(actif.load(), dernierSigne.load(), maintenantMs());
}

void StreamSession::adopterEcrans(std::vector<pointeur::Ecran> liste) {
  // The session keeps a copy first, since the model then takes the list itself by move.
  ecransSession = liste;
  if (modelePointeur) modelePointeur->ecrans(std::move(liste));
}

void StreamSession::publierEcrans(std::vector<pointeur::Ecran> liste) {
  std::lock_guard<std::mutex> l(mutexEcrans);
  ecransPublies = std::move(liste);
  // Raised under the same lock as the list, so number and content stay matched for
  // adopterEcransPublies.
  ++generationEcrans;
}

// Several publications between two calls collapse into the latest: a caller at 2 that finds 5
// adopts one list and moves to 5. The adoption runs after the unlock, so the pointer model is not
// called with the screen mutex held.
bool StreamSession::adopterEcransPublies(std::uint64_t& generation) {
  std::vector<pointeur::Ecran> copie;
  {
    std::lock_guard<std::mutex> l(mutexEcrans);
    if (generationEcrans == generation) return false;
    copie = ecransPublies;
    generation = generationEcrans;
  }
  adopterEcrans(std::move(copie));
  return true;
}

// ---------------------------------------------------------------------------

SessionHolder::SessionHolder(port::Horloge* horloge)
    : horloge_(horloge ? horloge : &port::horlogeSysteme()) {}

SessionHolder::~SessionHolder() { stop(); }

// With no current session nothing is counted. Otherwise the threads are joined before the object
// they use is destroyed.
void SessionHolder::fermerLaCourante() {
  if (!courante) return;
  courante->stop();
  courante.reset();
  // The armed record belongs to the session that ended: a later session
  // with the same id must not be cut for the previous phone's revocation.
  idArme.reset();
  empreinteTelephone.clear();
  fermees.fetch_add(1);
}

void SessionHolder::replace(std::unique_ptr<StreamSession> nouvelle) {
  std::lock_guard<std::mutex> l(mutex);
  // The old session ends completely before the new one starts, which frees the command port that
  // is bound for exclusive use. A null `nouvelle` therefore just closes the current one.
  fermerLaCourante();
  if (!nouvelle) return;
  courante = std::move(nouvelle);
  try {
    courante->start();
  } catch (...) {
    // start() has already stopped the session, so dropping it is enough; neither counter moves for
    // it.
    courante.reset();
    throw;
  }
  ouvertes.fetch_add(1);
}

void SessionHolder::stop() {
  std::lock_guard<std::mutex> l(mutex);
  fermerLaCourante();
}

bool SessionHolder::terminer(std::uint64_t id, const char* motif) {
  std::lock_guard<std::mutex> l(mutex);
  // A late order naming an earlier session fails this test and leaves the current one running.
  if (!courante || courante->id != id) return false;
  agentLog("session %016llx terminee par le relai (%s)", static_cast<unsigned long long>(id),
           motif ? motif : "");
  fermerLaCourante();
  return true;
}

// Each test that closes returns at once, since `courante` is null afterwards; the first match
// decides which reason is logged.
void SessionHolder::abandonnerSiAbsente() {
  const std::int64_t maintenant = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      horloge_->maintenant().time_since_epoch())
                                      .count();
  std::lock_guard<std::mutex> l(mutex);
  if (!courante) return;
  // Copied before any closing, in the type that the %llx format expects.
  const unsigned long long id = courante->id;
  if (courante->abandonnee(maintenant)) {
    agentLog("session %016llx abandonnee : aucun signe du telephone depuis %lld s", id, 60LL);
    fermerLaCourante();
    return;
  }
  // The failed thread could only lower `actif`; its join and the release of the session happen
  // here.
  if (courante->enEchec.load()) {
    agentLog("session %016llx: fermee apres l'arret d'un de ses fils sur une erreur", id);
    fermerLaCourante();
    return;
  }
  if (courante->sansImage.load()) {
    agentLog("session %016llx: fermee, aucun ecran a montrer", id);
    fermerLaCourante();
    return;
  }
  const pause_image::Fermeture verdict = courante->suivi.fermeture(maintenant);
  if (verdict != pause_image::kAucuneFermeture) {
    agentLog("session %016llx: fermee, %s", id, pause_image::dire(verdict).c_str());
    fermerLaCourante();
  }
}

// Shares the holder's mutex, so a call made during a start or stop waits for it to finish.
bool SessionHolder::priseEnMainEnCours() const {
  std::lock_guard<std::mutex> l(mutex);
  return courante && courante->telephonePresent();
}

bool SessionHolder::armerLaCourante(const std::string& empreinte, const StreamSession::Cles& c) {
  std::lock_guard<std::mutex> l(mutex);
  if (!courante) return false;
  // The pairing is checked under the mutex that also covers the arming. `estAppaire` must
  // therefore not call back into the holder, whose mutex is not recursive. An empty fingerprint or
  // an unset callback refuses.
  if (empreinte.empty() || !estAppaire || !estAppaire(empreinte)) {
    agentLog("session non armee : telephone retire");
    return false;
  }
  courante->arm(c.envoi.data(), c.reception.data(), c.idLocal, c.idPair, c.cleAcheminement.data());
  idArme = courante->id;
  empreinteTelephone = empreinte;
  return true;
}

bool SessionHolder::fermerSiCourante(const StreamSession* laquelle, const char* pourquoi) {
  std::lock_guard<std::mutex> l(mutex);
  // Compares the object, not its id, so a newer session that reuses the same id is not closed for
  // the old one.
  if (!courante || courante.get() != laquelle) return false;
  agentLog("session %016llx arretee : %s", static_cast<unsigned long long>(courante->id),
           pourquoi ? pourquoi : "");
  fermerLaCourante();
  return true;
}

/*
 * Serves the local API on the loopback address: one request line and one reply per connection. The
 * accepting thread takes a connection in servirUne and passes it through confier to a Place, whose
 * own thread runs servir; if there are no places, the accepting thread serves it itself.
 * servirConnexion checks the caller, reads the line, checks again, runs the operation and replies.
 * mutexPlaces_ guards the handover, mutexJournal_ the log records, and mutexOperations_ lets one
 * operation run at a time. Where two are held, mutexPlaces_ is taken before mutexJournal_.
 */
#include "local/local_api.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/journal_agent.h"
#include "port/json.h"
#include "session/session.h"

namespace {

using Horloge = std::chrono::steady_clock;

// The longest a place waits at once, so that a dropped connection lets go of
// its place within this time.
constexpr int kTrancheMs = 100;
// A drain ends once the client has been silent this long.
constexpr int kSilenceVidangeMs = 250;

// confier reads these stages to choose whom to drop: a place in kOperation is spared.
enum Etape : int { kLibre, kEnCours, kOperation };

// Zero once the deadline has passed, also for a remainder under 1 ms. The cap keeps the conversion
// to int in range.
int restantMs(Horloge::time_point fin) {
  const auto r = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Horloge::now()).count();
  return r <= 0 ? 0 : static_cast<int>(std::min<long long>(r, 1 << 30));
}

// attendreLisible in slices, giving up (-1) as soon as `abandon` is set.
int attendreSaufAbandon(const port::SocketTcp& s, int ms, const std::atomic<bool>& abandon) {
  const auto fin = Horloge::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (abandon.load()) return -1;
    const int reste = restantMs(fin);
    // For ms = 250 the waits are about 100, 100 and 50 ms; the last has `reste` within one slice,
    // so silence then returns 0.
    const int r = port::attendreLisible(s, std::min(reste, kTrancheMs));
    // Checked again because the flag may have been set during the wait; abandonment wins over
    // readable data.
    if (r != 0) return abandon.load() ? -1 : r;
    if (reste <= kTrancheMs) return 0;
  }
}

// Adapts a connection to lireLigne. It keeps references only, so the socket, the clock and the
// flag must outlive it.
class SourceSocket final : public api_locale::SourceLigne {
 public:
  SourceSocket(const port::SocketTcp& s, const port::Horloge& h, const std::atomic<bool>& abandon)
      : s_(s), h_(h), abandon_(abandon) {}
  int attendre(int ms) override { return attendreSaufAbandon(s_, ms, abandon_); }
  long regarder(std::uint8_t* t, std::size_t n) override { return port::regarder(s_, t, n); }
  long prendre(std::uint8_t* t, std::size_t n) override { return port::recevoir(s_, t, n); }
  std::int64_t maintenantMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h_.maintenant().time_since_epoch())
        .count();
  }

 private:
  const port::SocketTcp& s_;
  const port::Horloge& h_;
  const std::atomic<bool>& abandon_;
};

}  // namespace

// One connection being served. The connection, the peer and `occupee` move
// under mutexPlaces_; the thread that serves the place alone uses the socket.
struct LocalApiServer::Place {
  std::thread fil;
  std::condition_variable reveil;
  port::SocketTcp connexion;
  port::Pair pair;
  bool occupee = false;
  std::uint64_t rang = 0;    // order of acceptance; under mutexPlaces_
  bool repondu = false;      // a reply or a refusal went out (its own thread only)
  // Set by confier or the destructor, polled by the serving thread between slices, and cleared
  // when the place is released.
  std::atomic<bool> abandon{false};
  // Atomic because the serving thread changes it without mutexPlaces_ while confier reads it.
  std::atomic<int> etape{kLibre};
};

LocalApiServer::LocalApiServer(SessionHolder* detenteur, api_locale::Services services)
    : LocalApiServer(detenteur, std::move(services), Options{}) {}

LocalApiServer::LocalApiServer(SessionHolder* detenteur, api_locale::Services services,
                               Options options)
    : detenteur_(detenteur), services_(std::move(services)), options_(std::move(options)) {
  // Missing options are filled in once here, so the other methods use them without testing.
  if (!options_.horloge) options_.horloge = &port::horlogeSysteme();
  if (!options_.dormir)
    options_.dormir = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (!options_.traiter) options_.traiter = api_locale::traiter;
  if (options_.connexionsSimultanees < 0) options_.connexionsSimultanees = 0;
}

LocalApiServer::~LocalApiServer() {
  {
    // arret_ changes under the mutex so that no place thread can test its condition, miss the
    // notification and then sleep for good.
    std::lock_guard<std::mutex> l(mutexPlaces_);
    arret_ = true;
    for (auto& p : places_) {
      p->abandon.store(true);
      p->reveil.notify_all();
    }
  }
  placeLiberee_.notify_all();
  // Joined without the lock, which each thread needs to release its place. `abandon` is not passed
  // to traiter, so a running operation is waited for.
  for (auto& p : places_)
    if (p->fil.joinable()) p->fil.join();
}

std::uint64_t LocalApiServer::maintenantMs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        options_.horloge->maintenant().time_since_epoch())
                                        .count());
}

bool LocalApiServer::ouvrirEcoute() {
  int erreur = 0;
  port::SocketTcp s = port::ecouter(port::kBoucleLocale, options_.port, erreur);
  if (!s.valide()) {
    // Logs attempts 1, 61, 121 and so on, so a port held for long does not fill the log.
    if (refus_ % 60 == 0)
      agentLog("local API: 127.0.0.1:%u refuse (erreur %d, essai %u) : port tenu par un autre "
               "programme ou pas encore libere, nouvel essai chaque seconde",
               static_cast<unsigned>(options_.port), erreur, refus_ + 1);
    ++refus_;
    return false;
  }
  if (refus_ != 0) agentLog("local API: ecoute posee apres %u refus", refus_);
  ecoute_ = std::move(s);
  portEcoute_ = port::portLocal(ecoute_);
  agentLog("local API listening on 127.0.0.1:%u (agent-tasks only)",
           static_cast<unsigned>(portEcoute_));
  {
    // Fresh records for a new listening socket: the first refusal and the first identity check are
    // logged again.
    std::lock_guard<std::mutex> l(mutexJournal_);
    borne_ = {};
    releve_ = {};
  }
  // Comes after portEcoute_ is set, since the place threads read it without a lock.
  demarrerPlaces();
  return true;
}

void LocalApiServer::demarrerPlaces() {
  std::lock_guard<std::mutex> l(mutexPlaces_);
  while (static_cast<int>(places_.size()) < options_.connexionsSimultanees) {
    // Held by pointer, so the address given to the thread stays valid when places_ grows. The new
    // thread first blocks on mutexPlaces_, held here until all places are in.
    auto place = std::make_unique<Place>();
    try {
      place->fil = std::thread([this, p = place.get()] { filDeLaPlace(*p); });
    } catch (const std::exception& e) {
      // Fewer places, or none: then the accepting thread serves alone.
      agentLog("local API: %zu connexion(s) servie(s) a la fois seulement (%s)", places_.size(),
               e.what());
      return;
    }
    places_.push_back(std::move(place));
  }
}

void LocalApiServer::ecouterAvecReprise() {
  while (!ouvrirEcoute()) options_.dormir(options_.repriseMs);
}

void LocalApiServer::run() {
  ecouterAvecReprise();
  for (;;) {
    try {
      servirUne(-1);
    } catch (...) {
      // Accepting again is all there is to do; a failure that repeats must
      // not spin.
      agentLog("local API: acceptation interrompue");
      options_.dormir(kTrancheMs);
    }
  }
}

void LocalApiServer::filDeLaPlace(Place& place) {
  std::unique_lock<std::mutex> l(mutexPlaces_);
  for (;;) {
    place.reveil.wait(l, [&] { return arret_ || place.occupee; });
    // A place given a connection just before the stop still serves it, with `abandon` set, then
    // leaves below.
    if (!place.occupee) return;  // stopping, nothing to serve
    // Released while serving, otherwise no other place could be filled or freed meanwhile.
    l.unlock();
    servir(place);
    l.lock();
    // All fields are reset under the lock before the notification. An `abandon` left set would
    // drop the next connection given to this place.
    place.connexion.fermer();
    place.occupee = false;
    place.abandon.store(false);
    place.etape.store(kLibre);
    placeLiberee_.notify_all();
    if (arret_) return;
  }
}

// Blocks the accepting thread until a place takes the connection, so later clients wait in the
// system's queue. A stop returns without handing it over.
void LocalApiServer::confier(port::SocketTcp connexion, const port::Pair& pair) {
  std::unique_lock<std::mutex> l(mutexPlaces_);
  bool evince = false;
  for (;;) {
    if (arret_) return;
    for (auto& p : places_) {
      if (p->occupee) continue;
      p->connexion = std::move(connexion);
      p->pair = pair;
      p->rang = ++acceptees_;
      p->occupee = true;
      p->etape.store(kEnCours);
      p->reveil.notify_one();
      return;
    }
    // One eviction per waiting connection: the dropped place needs time to let go, and without
    // `evince` each turn of the loop would drop another.
    if (!evince) {
      // A connection that runs its operation is left to finish: its line
      // came in full, it is not the one holding the others up.
      Place* plusAncienne = nullptr;
      for (auto& p : places_)
        if (p->etape.load() != kOperation && !p->abandon.load() &&
            (!plusAncienne || p->rang < plusAncienne->rang))
          plusAncienne = p.get();
      if (plusAncienne) {
        plusAncienne->abandon.store(true);
        evince = true;
        const std::uint64_t maintenant = maintenantMs();
        std::lock_guard<std::mutex> j(mutexJournal_);
        // One line per minute at most; evictionDite_ lets the first through whatever the clock
        // reads.
        if (!evictionDite_ || maintenant - derniereEviction_ >= 60000) {
          evictionDite_ = true;
          derniereEviction_ = maintenant;
          agentLog("local API: %zu connexions en cours, la plus ancienne est abandonnee",
                   places_.size());
        }
      }
    }
    // Timed because a place going from kOperation back to kEnCours notifies nobody, yet from then
    // on it can be dropped.
    placeLiberee_.wait_for(l, std::chrono::milliseconds(kTrancheMs));
  }
}

// False means no listening socket or nobody within attenteMs. A negative value skips the wait and
// blocks in accepter; a failed accept still returns true.
bool LocalApiServer::servirUne(int attenteMs) {
  if (!ecoute_.valide()) return false;
  if (attenteMs >= 0 && port::attendreLisible(ecoute_, attenteMs) != 1) return false;
  port::Pair pair;
  port::SocketTcp connexion = port::accepter(ecoute_, pair);
  if (!connexion.valide()) return true;
  bool sansPlace = false;
  {
    std::lock_guard<std::mutex> l(mutexPlaces_);
    sansPlace = places_.empty();
  }
  if (!sansPlace) {
    confier(std::move(connexion), pair);
    return true;
  }
  // Not in places_, so confier can never drop it: only the read, send and drain limits bound how
  // long it holds the accepting thread.
  Place ici;
  ici.connexion = std::move(connexion);
  ici.pair = pair;
  ici.etape.store(kEnCours);
  servir(ici);
  return true;
}

// True only when the whole reply was taken. `repondu` is set before the first byte, so a failure
// midway cannot make servir send a second reply after a partial one.
bool LocalApiServer::envoyer(Place& place, std::string_view reponse) {
  // Sent in slices, so that a dropped connection lets go of its place soon.
  place.repondu = true;
  const auto fin = Horloge::now() + std::chrono::milliseconds(options_.delaiEnvoiMs);
  const auto* octets = reinterpret_cast<const std::uint8_t*>(reponse.data());
  std::size_t pris = 0;
  for (;;) {
    std::size_t envoyes = 0;
    const int tranche = std::min(restantMs(fin), kTrancheMs);
    // Resumes where the last slice stopped: if 600 of 1000 bytes went out, the next call sends the
    // remaining 400.
    const port::Envoi e =
        port::envoyerTout(place.connexion, octets + pris, reponse.size() - pris, tranche, envoyes);
    pris += envoyes;
    if (e == port::Envoi::kComplet) return true;
    // Tested after completion, so a reply that went out in full counts even if the place was
    // dropped meanwhile.
    if (e == port::Envoi::kErreur || place.abandon.load()) return false;
    if (restantMs(fin) == 0) break;
  }
  agentLog("local API: reponse abandonnee apres %d ms (%zu octets sur %zu pris) : le client ne "
           "lit pas",
           options_.delaiEnvoiMs, pris, reponse.size());
  return false;
}

void LocalApiServer::terminer(Place& place) {
  // Closing with unread bytes from the client (a second line, say) makes the
  // system reset the connection, which can destroy the reply in transit:
  // end our side first and take what the client still sends, briefly and
  // within one budget for the whole drain.
  port::fermerEnvoi(place.connexion);
  const auto fin = Horloge::now() + std::chrono::milliseconds(options_.vidangeMs);
  std::uint8_t poubelle[4096];
  // Stops at the first silence of 250 ms; a client that keeps sending is cut off by vidangeMs.
  for (int reste = restantMs(fin); reste > 0; reste = restantMs(fin)) {
    if (attendreSaufAbandon(place.connexion, std::min(reste, kSilenceVidangeMs), place.abandon) != 1)
      break;
    if (port::recevoir(place.connexion, poubelle, sizeof poubelle) <= 0) break;
  }
}

// Logs how the caller compares with the expected identity, without refusing anyone. The check is
// skipped while the session count is unchanged and the last one is under 600000 ms old, ten
// minutes.
void LocalApiServer::controlerIdentite(std::uint16_t portClient, const port::SocketTcp& connexion) {
  std::lock_guard<std::mutex> l(mutexJournal_);
  const std::int32_t sessions = detenteur_ ? detenteur_->ouvertes.load() : 0;
  const std::uint64_t maintenant = maintenantMs();
  if (releve_.valide && sessions == releve_.sessionsVues &&
      maintenant - releve_.dernierControle < 600000)
    return;
  // A changed session count makes noter write its line even when the verdict repeats.
  if (releve_.valide && sessions != releve_.sessionsVues) releve_.force = true;
  releve_.valide = true;
  releve_.dernierControle = maintenant;
  releve_.sessionsVues = sessions;
  const auto t0 = std::chrono::steady_clock::now();
  appelant_local::Identite appelant = appelant_local::identiteDuPair(portClient, portEcoute_);
  const auto t1 = std::chrono::steady_clock::now();
  // Outside the timed span, so the logged microseconds cover the caller's lookup alone.
  if (port::attendreLisible(connexion, 0) != 0) appelant = {};
  const appelant_local::Identite attendu = appelant_local::identiteDuServiceDesTaches();
  releve_.noter(appelant_local::juger(appelant, attendu), appelant, attendu);
  if (!releve_.ligne.empty()) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
    agentLog("%s (lecture %llu us)", releve_.ligne.c_str(), static_cast<unsigned long long>(us));
    // Emptied once logged, since noter leaves `ligne` as it is when it has nothing new and the old
    // line would be written again.
    releve_.ligne.clear();
  }
}

// Lets no exception out: one escaping a place's thread would end the whole process.
void LocalApiServer::servir(Place& place) {
  place.repondu = false;
  try {
    servirConnexion(place);
    return;
  } catch (const std::exception& e) {
    agentLog("local API: connexion interrompue (%s)", e.what());
  } catch (...) {
    agentLog("local API: connexion interrompue");
  }
  // The one connection ends here; the fixed reply needs no memory.
  try {
    // Skipped once any reply was started, as the client expects a single one.
    if (!place.repondu && envoyer(place, api_locale::kReponseInterne)) terminer(place);
  } catch (...) {
  }
}

// The caller is identified before a byte of the request is read, and again once the line is in,
// this time with the session compared as well.
void LocalApiServer::servirConnexion(Place& place) {
  const port::SocketTcp& connexion = place.connexion;
  const std::uint16_t portClient = place.pair.port;
  const appelant_local::Identite appelant = appelant_local::identiteDuPair(portClient, portEcoute_);
  if (!appelant_local::connexionAdmise(appelant, appelant_local::compteDuServiceInscrit())) {
    // The refusal is already decided and goes out first; the verdict computed next only gives the
    // log its reason.
    const bool complet = envoyer(place, api_locale::kRefus);
    const auto verdict =
        appelant_local::juger(appelant, appelant_local::identiteDuServiceDesTaches());
    {
      std::lock_guard<std::mutex> l(mutexJournal_);
      appelant_local::journaliserRefus(borne_, "connexion", verdict, appelant, maintenantMs());
    }
    if (complet) terminer(place);
    return;
  }

  SourceSocket source(connexion, *options_.horloge, place.abandon);
  std::string ligne;
  // The reading deadline starts here, on the clock the source itself uses, so time spent waiting
  // for a place does not count.
  if (api_locale::lireLigne(source, options_.lecture, source.maintenantMs(), ligne) !=
      api_locale::Lecture::kLigne)
    return;  // slow, oversized, closed or dropped: no reply

  const std::string op = json::jsonField(ligne, "op");
  if (op == "agent_identity") {
    controlerIdentite(portClient, connexion);
  } else {
    appelant_local::Identite encore = appelant_local::identiteDuPair(portClient, portEcoute_);
    // Anything readable now (more bytes, or the client's half close) breaks
    // the one-line contract: the caller is treated as unknown.
    if (port::attendreLisible(connexion, 0) != 0) encore = {};
    const auto verdict =
        appelant_local::juger(encore, appelant_local::identiteDuServiceDesTaches());
    // Relies on the numbering of the verdicts: kLibre (0) and kReconnu (1) pass, 2 to 5 are
    // refused.
    if (verdict >= appelant_local::kAutreSession) {
      const bool complet = envoyer(place, api_locale::kRefus);
      {
        std::lock_guard<std::mutex> l(mutexJournal_);
        appelant_local::journaliserRefus(borne_, op, verdict, encore, maintenantMs());
      }
      if (complet) terminer(place);
      return;
    }
  }
  std::string reponse;
  {
    // Set before taking the mutex, so a connection queued behind another operation is already
    // spared by confier.
    place.etape.store(kOperation);
    std::lock_guard<std::mutex> l(mutexOperations_);
    const api_locale::Contexte contexte{detenteur_, &services_};
    // If this throws, the stage stays kOperation while servir sends the fixed reply, until the
    // place is released.
    reponse = options_.traiter(op, ligne, contexte);
  }
  // The operation is over, so a client that does not read its reply can be dropped again to free
  // the place.
  place.etape.store(kEnCours);
  if (envoyer(place, reponse)) terminer(place);
}

/*
 * Sends encoded pictures and sound as sealed UDP datagrams, to the relay or straight to the phone.
 * deposerImage numbers a picture, keeps a copy in the reserve for resends, and passes it through
 * two slots to the emission thread, which spreads its slices over time. A second thread serves
 * resend requests and the end-of-image probe that the first one arms. Route and channel, slots,
 * resend work, reserve and reports each have their own mutex, and blocking sends happen outside
 * them. init must come before any sending; close stops and joins both threads before the socket
 * goes.
 */
#include "session/video_sender.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/journal_agent.h"

using session::ajouter;
namespace cpt = session::compteur;

namespace {

// The longest single wait of a sending thread, so that `close` is never
// kept waiting by a slow schedule.
constexpr std::int64_t kAttenteMaxUs = 20000;
// Waits of up to 100 µs are spun on the processor rather than given to the timer.
constexpr std::int64_t kSeuilMinuterieUs = 100;

}  // namespace

// Time, waits and the route for one of the two sending threads.
class VideoSender::Moyens final : public session::MoyensEnvoi {
 public:
  // Each thread has its own timer and buffer, so neither needs a lock. All four arguments are held
  // by pointer or reference and must outlive the thread.
  Moyens(VideoSender& v, port::MinuterieFine* minuterie, std::uint8_t* tampon,
         const std::atomic<bool>& arret)
      : v_(v), minuterie_(minuterie), tampon_(tampon), arret_(arret) {}

  std::int64_t maintenantUs() override { return VideoSender::maintenantUs(); }
  void attendreUs(std::int64_t us) override {
    // A 50 ms request returns after 20 ms, so a return does not prove that the full time has
    // passed.
    VideoSender::attendre(minuterie_, std::min(us, kAttenteMaxUs));
  }
  // The atomic twin of the stop flag can be read in the middle of an image without taking the
  // queue mutex.
  bool arrete() override { return arret_.load(std::memory_order_relaxed); }
  // Builds the datagram in place: room for the secure header, then the packet header, then the
  // payload. n must leave space for both headers in the buffer, since the payload is copied before
  // seal is given the capacity.
  session::Envoi envoyer(paquet_video::Entete e, const std::uint8_t* charge,
                         std::size_t n) override {
    session::Envoi r;
    port::PriseUdp prise;
    port::AdresseUdp destination;
    {
      // Socket, destination and sealing direction are taken under one lock, so a concurrent
      // redirect cannot yield a datagram sealed for the relay but sent to the phone. The same lock
      // keeps arm from changing the keys during seal.
      std::lock_guard<std::mutex> l(v_.mutexRoute_);
      prise = v_.priseCourante_;
      destination = v_.destination_;
      const secure::Vers vers = destination == v_.relais_ ? secure::kViaRelais : secure::kDirect;
      // Stamped for each datagram, not for each image. The 32-bit microsecond value wraps after
      // about 71 minutes.
      e.heure = static_cast<std::uint32_t>(VideoSender::maintenantUs());
      std::uint8_t* clair = tampon_ + secure::kEntete;
      paquet_video::ecrireEntete(clair, e);
      std::memcpy(clair + paquet_video::kEntete, charge, n);
      r.octets = v_.canal_.seal(tampon_, paquet_video::kDatagrammeMax, n + paquet_video::kEntete,
                                secure::kCanalVideo, vers);
    }
    if (r.octets == 0) return r;
    // The send itself uses the copies and runs unlocked, so a slow socket does not hold up sound
    // or a route change.
    r.issue = prise != port::kPriseUdpInvalide && port::udpEnvoyer(prise, tampon_, r.octets, destination)
                  ? session::Envoi::kParti
                  : session::Envoi::kEchec;
    return r;
  }

 private:
  VideoSender& v_;
  port::MinuterieFine* minuterie_;
  std::uint8_t* tampon_;
  const std::atomic<bool>& arret_;
};

VideoSender::VideoSender() : VideoSender(Reglages{}) {}

VideoSender::VideoSender(const Reglages& r) : reglages_(r) {
  // Before C++20 a default-constructed atomic has no defined value, hence the explicit zeros.
  for (auto& c : compteurs_) c.store(0, std::memory_order_relaxed);
}

VideoSender::~VideoSender() { close(); }

std::int64_t VideoSender::maintenantUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void VideoSender::attendre(port::MinuterieFine* minuterie, std::int64_t us) {
  if (us <= 0) return;
  // The end is fixed before the timer is tried, so if the timer fails the loop spins only for what
  // remains of the wait.
  const std::int64_t fin = maintenantUs() + us;
  if (minuterie && us > kSeuilMinuterieUs && minuterie->attendre(us)) return;
  while (maintenantUs() < fin) port::pauseProcesseur();
}

// Can be called again: an open socket, existing timers and running threads are kept, while session
// and route are reset to the relay. An unreadable address or a socket failure returns false before
// the session or route is touched. Missing fine timers are not fatal.
bool VideoSender::init(std::uint64_t session, std::string_view relais, std::uint16_t portVideo) {
  const auto adresse = port::lireIpv4(relais);
  if (!adresse) {
    agentLog("emission video: adresse du relais illisible");
    return false;
  }
  {
    std::lock_guard<std::mutex> l(mutexRoute_);
    if (prisePropre_ == port::kPriseUdpInvalide) {
      unsigned long erreur = 0;
      const port::PriseUdp p = port::udpOuvrir(&erreur);
      if (p == port::kPriseUdpInvalide) {
        agentLog("emission video: socket UDP impossible (%lu)", erreur);
        return false;
      }
      prisePropre_ = p;
      port::udpTamponEmission(p, 1048576);
    }
    session_ = session;
    priseCourante_ = prisePropre_;
    relais_ = {*adresse, portVideo};
    destination_ = relais_;
  }
  // Created before the threads start, because each thread takes its raw timer pointer once, at its
  // start.
  if (reglages_.minuteriesFines) {
    if (!minuterieEmission_) {
      unsigned long erreur = 0;
      minuterieEmission_ = port::creerMinuterieFine(&erreur);
      if (!minuterieEmission_)
        agentLog("emission video: minuterie fine indisponible (%lu) \xe2\x80\x94 etalement des "
                 "tranches par attente active",
                 erreur);
    }
    if (!minuterieReemission_) minuterieReemission_ = port::creerMinuterieFine();
  }
  if (!filEmission_.joinable()) {
    {
      std::lock_guard<std::mutex> l(mutexEmission_);
      // After a close the stop flags are still set, and a new thread would exit at once without
      // this reset. Pictures left waiting are dropped.
      enAttente_ = 0;
      occupe_ = false;
      arretEmission_ = false;
      arretEmissionVu_.store(false);
    }
    filEmission_ = std::thread([this] { boucleEmission(); });
  }
  if (!filReemission_.joinable()) {
    {
      std::lock_guard<std::mutex> l(mutexReemission_);
      arretReemission_ = false;
      arretReemissionVu_.store(false);
    }
    filReemission_ = std::thread([this] { boucleReemission(); });
  }
  return true;
}

// Waits until no picture is queued or being sent. A stop also ends the wait, so a caller cannot
// hang while the sender closes.
void VideoSender::attendreMainLibre(std::unique_lock<std::mutex>& l) {
  condEmission_.wait(l, [this] { return arretEmission_ || (enAttente_ == 0 && !occupe_); });
}

bool VideoSender::arm(const std::uint8_t cleEnvoi[32], const std::uint8_t cleReception[32],
                      std::uint64_t idLocal, std::uint64_t idPair,
                      const std::uint8_t cleRoutage[32]) {
  {
    // Pictures already queued leave under the old keys before the channel is armed with new ones.
    std::unique_lock<std::mutex> l(mutexEmission_);
    attendreMainLibre(l);
  }
  bool ok;
  {
    std::lock_guard<std::mutex> l(mutexRoute_);
    ok = canal_.arm(cleEnvoi, cleReception, idLocal, idPair, cleRoutage);
  }
  if (!ok)
    agentLog("video: emetteur NON arme \xe2\x80\x94 l'etiquette d'acheminement n'a pas pu etre "
             "preparee, ni image ni son ne partent");
  return ok;
}

bool VideoSender::armed() const {
  std::lock_guard<std::mutex> l(mutexRoute_);
  return canal_.armed();
}

// Returns the picture's number, or 0 when refused; a refusal uses up no number. Key and marked
// pictures block until they have been sent, so that their report is ready on return; ordinary ones
// wait only for a free slot.
std::uint32_t VideoSender::deposerImage(const std::uint8_t* octets, std::uint64_t taille, bool hevc,
                                        bool cle, std::uint32_t marque, bool retenue) {
  const auto refuser = [this](session::RaisonRefus r) {
    raison_ = r;
    std::lock_guard<std::mutex> l(mutexBilan_);
    bilanAppelant_ = {};
    return 0u;
  };
  if (taille == 0 || !octets) return refuser(session::RaisonRefus::kVide);
  if (taille > paquet_video::kImageMax) {
    // An oversized picture breaks the stream: ordinary pictures are then refused until a key
    // picture is accepted. A key picture that is itself too big while the stream is broken is
    // remembered separately.
    if (cle && fluxRompu_) cleRefuseeRompu_ = true;
    fluxRompu_ = true;
    return refuser(session::RaisonRefus::kTropGrande);
  }
  if (fluxRompu_ && !cle) return refuser(session::RaisonRefus::kFluxRompu);

  const std::uint32_t numero = prochaineImage_++;
  fluxRompu_ = false;
  raison_ = session::RaisonRefus::kAcceptee;
  paquet_video::Entete e;
  {
    std::lock_guard<std::mutex> l(mutexRoute_);
    e.session = session_;
  }
  e.image = numero;
  e.drapeaux = static_cast<std::uint8_t>((hevc ? paquet_video::kHevc : 0) |
                                         (cle ? paquet_video::kCle : 0) |
                                         (retenue ? paquet_video::kRetenue : 0));
  e.nombre = static_cast<std::uint16_t>(paquet_video::nombreTranches(taille));
  e.marque = marque;
  const std::int64_t maintenant = maintenantUs();
  {
    std::lock_guard<std::mutex> l(mutexReserve_);
    // Stored before queueing, so the emission thread can find the entry to record its rate and a
    // resend request cannot arrive ahead of it.
    reserve_.deposer(e, octets, taille, maintenant);
  }
  // The buffer only grows. Swaps pass the buffers round between this side, the slots and the
  // thread, so steady traffic reuses them without allocating.
  if (preparee_.octets.size() < taille) preparee_.octets.resize(taille);
  std::memcpy(preparee_.octets.data(), octets, taille);
  preparee_.taille = taille;
  preparee_.entete = e;

  const std::int64_t debutAttente = maintenantUs();
  {
    std::unique_lock<std::mutex> l(mutexEmission_);
    // At most one picture may be ahead, counting the one being sent. With one in flight and one
    // waiting the sum is 2, so the caller waits and the encoder is slowed rather than a backlog
    // built.
    condEmission_.wait(l, [this] { return arretEmission_ || (occupe_ ? 1 : 0) + enAttente_ <= 1; });
    if (!arretEmission_) {
      // The free slot follows those already waiting: with prochainEmplacement_ 1 and one waiting,
      // (1 + 1) % 2 selects slot 0.
      std::swap(preparee_, emplacements_[(prochainEmplacement_ + enAttente_) % 2]);
      ++enAttente_;
      condEmission_.notify_all();
    }
    if (cle || marque != 0) attendreMainLibre(l);
  }
  {
    std::lock_guard<std::mutex> l(mutexBilan_);
    // Only a caller that waited for the sender to empty can take the last report as its own; for
    // others it would describe an earlier picture, so they get an empty one.
    bilanAppelant_ = (cle || marque != 0) ? dernierBilan_ : BilanEmission{};
  }
  const std::int64_t attente = maintenantUs() - debutAttente;
  if (attente > 0) ajouter(compteurs_, cpt::kTempsAttente, static_cast<std::uint64_t>(attente));
  return numero;
}

VideoSender::BilanEmission VideoSender::bilanAppelant() const {
  std::lock_guard<std::mutex> l(mutexBilan_);
  return bilanAppelant_;
}

VideoSender::BilanEmission VideoSender::dernierBilan() const {
  std::lock_guard<std::mutex> l(mutexBilan_);
  return dernierBilan_;
}

// Takes one picture at a time in deposit order and publishes its report before declaring itself
// free, the order on which a waiting deposerImage relies.
void VideoSender::boucleEmission() {
  Moyens moyens(*this, minuterieEmission_.get(), tamponVideo_.data(), arretEmissionVu_);
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mutexEmission_);
      condEmission_.wait(l, [this] { return arretEmission_ || enAttente_ > 0; });
      if (arretEmission_) return;
      // The swap moves the picture out of the slot, so it can be sent without the lock while the
      // slot is refilled.
      std::swap(enCours_, emplacements_[prochainEmplacement_]);
      --enAttente_;
      occupe_ = true;
      prochainEmplacement_ = (prochainEmplacement_ + 1) % 2;
      condEmission_.notify_all();
    }
    const std::int64_t debut = maintenantUs();
    // Read once per picture, so a new setting takes effect at the next picture and not halfway
    // through one.
    const std::int32_t kbps = kbps_.load(std::memory_order_relaxed);
    const std::int32_t ips = ips_.load(std::memory_order_relaxed);
    const std::int64_t plafond = plafondCle_.load(std::memory_order_relaxed);
    BilanEmission bilan;
    const paquet_video::Entete& e = enCours_.entete;
    if (enCours_.taille > 0) {
      const std::int64_t fil = paquet_video::octetsFil(enCours_.taille);
      const bool cle = (e.drapeaux & paquet_video::kCle) != 0;
      const std::int64_t debit = session::debitEmission(fil, kbps, ips, plafond, cle);
      bilan = session::etalerImage(e, enCours_.octets.data(), enCours_.taille, debit,
                                   etaleurEmission_, moyens, [&] {
                                     std::lock_guard<std::mutex> l(mutexReserve_);
                                     // The reserve may no longer hold this picture, hence the
                                     // test.
                                     if (auto* im = reserve_.image(e.image)) im->debit = debit;
                                   });
      if (bilan.datagrammes > 0) {
        ajouter(compteurs_, cpt::kOctets, bilan.octets);
        ajouter(compteurs_, cpt::kDatagrammes, static_cast<std::uint64_t>(bilan.datagrammes));
        ajouter(compteurs_, cpt::kImages);
        // Clamped to at least 1 so that the probe delay below cannot divide by zero.
        const std::int64_t f = std::clamp<std::int32_t>(ips_.load(std::memory_order_relaxed), 1, 240);
        {
          std::lock_guard<std::mutex> l(mutexReemission_);
          // There is a single probe, replaced by each new picture, so it concerns the latest one
          // only. It names the last slice.
          travail_.sondeEnAttente = true;
          travail_.sondeImage = e.image;
          travail_.sondeTranche = static_cast<std::uint16_t>(e.nombre - 1);
          // One and a half image periods, but at least 30 ms: 50 ms at 30 images per second, while
          // 60 would give 25 ms and is raised to 30.
          travail_.sondeEcheance = maintenantUs() + std::max<std::int64_t>(30000, 3000000 / (2 * f));
        }
        condReemission_.notify_all();
      }
    }
    if (bilan.echecs > 0) ajouter(compteurs_, cpt::kEchecs, static_cast<std::uint64_t>(bilan.echecs));
    const std::int64_t duree = maintenantUs() - debut;
    if (duree > 0) ajouter(compteurs_, cpt::kTempsEmission, static_cast<std::uint64_t>(duree));
    if (enCours_.taille == 0) bilan = {};
    {
      std::lock_guard<std::mutex> l(mutexBilan_);
      dernierBilan_ = bilan;
    }
    {
      std::lock_guard<std::mutex> l(mutexEmission_);
      occupe_ = false;
      condEmission_.notify_all();
    }
  }
}

// Holds the work mutex while choosing and waiting and releases it while sending. Every wake-up
// returns to choisir, so a spurious or early one is harmless.
void VideoSender::boucleReemission() {
  Moyens moyens(*this, minuterieReemission_.get(), tamponReemission_.data(), arretReemissionVu_);
  std::unique_lock<std::mutex> l(mutexReemission_);
  for (;;) {
    if (arretReemission_) return;
    const reemission::Choix choix = reemission::choisir(travail_, maintenantUs(), compteurs_);
    if (!choix.demande) {
      // INT64_MAX means nothing is scheduled, so only a notification wakes the thread; otherwise
      // it sleeps until the next due time.
      if (choix.reveil == INT64_MAX) {
        condReemission_.wait(l);
      } else {
        const std::int64_t reste = choix.reveil - maintenantUs();
        if (reste > 0) condReemission_.wait_for(l, std::chrono::microseconds(reste));
      }
      continue;
    }
    // Released so that new requests and probes can be queued during the sending; servir is given
    // the reserve's mutex for its own use.
    l.unlock();
    reemission::Parametres p;
    p.copies = copies_.load(std::memory_order_relaxed);
    p.rttMs = rtt_.load(std::memory_order_relaxed);
    p.kbps = kbps_.load(std::memory_order_relaxed);
    const auto copie = reemission::servir(*choix.demande, choix.sonde, p, reserve_, mutexReserve_,
                                          etaleurReemission_, moyens, compteurs_);
    l.lock();
    // What servir hands back is queued with the lock held again, to be picked in a later pass.
    if (copie) travail_.copies.ajouter(*copie);
  }
}

void VideoSender::definirConsigne(std::int32_t kbps, std::int32_t ips) {
  kbps_.store(kbps, std::memory_order_relaxed);
  ips_.store(ips, std::memory_order_relaxed);
}

void VideoSender::definirAllerRetour(std::uint16_t rttMs) {
  rtt_.store(rttMs, std::memory_order_relaxed);
}

void VideoSender::definirExemplaires(std::int32_t n) {
  // Any value other than 2 means a single copy.
  copies_.store(n == 2 ? 2 : 1, std::memory_order_relaxed);
}

// Halves the given rate and keeps the lowest result as the key-picture ceiling. 8000000 sets
// 4000000; a later 10000000 proposes 5000000 and changes nothing. Rates of 1 to 3 give 1, since 0
// stands for no ceiling. Load and store are separate steps, so calls must not overlap.
std::int64_t VideoSender::cleNonRemise(std::int64_t debit) {
  std::int64_t plafond = plafondCle_.load(std::memory_order_relaxed);
  if (debit <= 0) return plafond;
  const std::int64_t candidat = debit > 3 ? (debit >> 1) : 1;
  plafond = plafond <= 0 ? candidat : std::min(plafond, candidat);
  plafondCle_.store(plafond, std::memory_order_relaxed);
  return plafond;
}

// The socket stays the caller's: close only shuts the sender's own. It must remain open while it
// is the current route.
void VideoSender::redirect(port::PriseUdp prise, port::AdresseUdp telephone) {
  std::lock_guard<std::mutex> l(mutexRoute_);
  priseCourante_ = prise;
  destination_ = telephone;
}

void VideoSender::restoreRelayRoute() {
  std::lock_guard<std::mutex> l(mutexRoute_);
  priseCourante_ = prisePropre_;
  destination_ = relais_;
}

bool VideoSender::versDe(port::AdresseUdp adresse) const {
  std::lock_guard<std::mutex> l(mutexRoute_);
  return !(adresse == relais_);
}

// Sends on the calling thread, without queue or resend. The buffer is still read after the lock is
// released, so calls must not overlap.
bool VideoSender::sendAudio(const std::uint8_t* message, std::uint64_t longueur) {
  if (!message || longueur == 0) return false;
  port::PriseUdp prise;
  port::AdresseUdp destination;
  std::size_t n;
  {
    std::lock_guard<std::mutex> l(mutexRoute_);
    // Checked before the copy, as the audio buffer is sized for a bounded message.
    if (longueur > paquet_video::kAudioMax) return false;
    prise = priseCourante_;
    destination = destination_;
    std::memcpy(tamponAudio_.data() + secure::kEntete, message, longueur);
    n = canal_.seal(tamponAudio_.data(), tamponAudio_.size(), longueur, secure::kCanalAudio,
                    destination == relais_ ? secure::kViaRelais : secure::kDirect);
  }
  if (n == 0) return false;
  return port::udpEnvoyer(prise, tamponAudio_.data(), n, destination);
}

void VideoSender::demanderReemission(contract::NackTranches nack) {
  ajouter(compteurs_, cpt::kDemandes);
  reemission::Demande d;
  d.nack = nack;
  d.heure = maintenantUs();
  d.nature = reemission::kTelephone;
  {
    std::lock_guard<std::mutex> l(mutexReemission_);
    // A true result from ajouter is counted as a lost request.
    if (travail_.demandes.ajouter(d)) ++demandesPerdues_;
  }
  condReemission_.notify_all();
}

std::int64_t VideoSender::dernierRenvoiUs(std::uint32_t image) {
  std::lock_guard<std::mutex> l(mutexReserve_);
  const session::ImageGardee* im = reserve_.image(image);
  // 0 also covers a picture the reserve no longer holds.
  return im ? im->dernierRenvoi : 0;
}

// Each counter is read separately, so the set is not a snapshot of one instant. Lost requests live
// outside the atomics, under the resend mutex.
VideoSender::CompteursEmission VideoSender::compteursVideo() const {
  CompteursEmission c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = compteurs_[i].load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> l(mutexReemission_);
    c[cpt::kDemandesPerdues] = demandesPerdues_;
  }
  return c;
}

// The emission thread is stopped first because it feeds the other one. For each, the plain flag
// ends waits on the condition and the atomic one interrupts sending. A second call finds nothing
// to join or close.
void VideoSender::close() {
  {
    std::lock_guard<std::mutex> l(mutexEmission_);
    arretEmission_ = true;
    arretEmissionVu_.store(true);
    condEmission_.notify_all();
  }
  if (filEmission_.joinable()) filEmission_.join();
  {
    std::lock_guard<std::mutex> l(mutexReemission_);
    arretReemission_ = true;
    arretReemissionVu_.store(true);
    condReemission_.notify_all();
  }
  if (filReemission_.joinable()) filReemission_.join();
  // Reached only after both joins, so neither thread can still be using the socket when it is
  // closed.
  std::lock_guard<std::mutex> l(mutexRoute_);
  if (prisePropre_ != port::kPriseUdpInvalide) port::udpFermer(prisePropre_);
  prisePropre_ = port::kPriseUdpInvalide;
  priseCourante_ = port::kPriseUdpInvalide;
}

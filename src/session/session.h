// One remote-control session (StreamSession) and the process's one owner of
// the current session (SessionHolder).
//
// Lock order: the holder's `mutex` first — it is held across a session's
// whole start and stop, thread joins included — then at most one of the
// session's own mutexes, each held only to copy or store a few values. The
// session's threads never take the holder's mutex, so joining them under it
// cannot dead-lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/displays.h"
#include "session/pause_image.h"
#include "session/candidat_ice.h"
#include "port/horloge.h"
#include "port/udp.h"
#include "session/ecran_pointeur.h"
#include "session/rate_controller.h"
#include "trust/secure_channel.h"
#include "video/ouverture_encodeur.h"

class StreamSession;
class VideoSender;

namespace session {

// The power watcher's state byte (0 awake, 1 shutting down, 2 going to
// sleep), owned by the start-up for the life of the process.
using EtatAlimentation = std::atomic<std::uint8_t>;

// An IPv4 address and port, both in host order, as the sockets take it.
using AdresseIpv4 = port::AdresseUdp;
// Four decimal numbers 0..255 separated by dots, nothing else.
using port::lireIpv4;
std::string texteIpv4(std::uint32_t adresse);


// The session's UDP command socket; destroying it closes it. The command
// thread installs it, StreamSession::stop closes it. Only the command thread
// sends and receives on it.
class PriseCommandes {
 public:
  virtual ~PriseCommandes() = default;
  // True when the whole datagram was handed to the system.
  virtual bool envoyer(const std::uint8_t* donnees, std::size_t taille, const AdresseIpv4& vers) = 0;
  // Waits up to `delaiMs` for one datagram: its length, at most `capacite`
  // (`tronque` tells that it was longer, whatever the target's way of
  // saying so), 0 when nothing came in time, -1 on an error.
  virtual long recevoir(std::uint8_t* tampon, std::size_t capacite, AdresseIpv4& source,
                        bool& tronque, int delaiMs) = 0;
  // The bound port (host order).
  virtual std::uint16_t portLocal() const = 0;
  // The system socket, which the video sender borrows for the direct path
  // (it never closes it); invalid for a socket that cannot be lent.
  virtual port::PriseUdp descripteur() const { return port::kPriseUdpInvalide; }
};

// Opens the command socket bound to 0.0.0.0:`port` for the exclusive use of
// this process (SO_EXCLUSIVEADDRUSE on Windows); nothing, with the system's
// error in `erreur`, when the port is taken or the socket cannot be made.
using OuvreurCommandes =
    std::function<std::unique_ptr<PriseCommandes>(std::uint16_t port, unsigned long& erreur)>;

class CurseurTexte;

// The session's virtual gamepads as the session's stop sees them.
class ManettesSession {
 public:
  virtual ~ManettesSession() = default;
  virtual void toutDebrancher() = 0;
  // Refused plug requests as one text, empty when none.
  virtual std::string bilanRefus() = 0;
  virtual bool piloteInjoignable() const = 0;
};

// The pointer model's screen list, as far as the session sets it.
class ModelePointeur {
 public:
  virtual ~ModelePointeur() = default;
  virtual void ecrans(std::vector<pointeur::Ecran> liste) = 0;
  virtual void ecranInitial(std::int32_t id) = 0;
};

// What a session reaches outside itself. Every member may be left empty: the
// session then simply does without it (no icon, no mask, no gamepads...).
struct Entourage {
  port::Horloge* horloge = nullptr;              // null: the steady clock
  std::function<void(bool)> priseEnMain;         // the icon shows that the phone drives
  std::function<void(bool)> souhaiterMasque;     // the masking screen's wish
  std::function<void()> veilleOuverture;         // a pending screen-off is cancelled
  std::function<void()> veilleFinDeSession;      // a deferred screen-off takes effect
  std::function<std::unique_ptr<ManettesSession>()> creerManettes;
  std::function<std::unique_ptr<ModelePointeur>()> creerPointeur;
  std::function<std::unique_ptr<CurseurTexte>()> creerCurseurTexte;
  // The command socket: its opener (none: the loop cannot bind and says
  // so), the port it binds and the relay's STUN port.
  OuvreurCommandes ouvrirCommandes;
  std::uint16_t portCommandesLocal = 48101;
  std::uint16_t portStun = 3478;
  // The system-preferred random generator (none: crypto::aleatoire); false
  // when it failed.
  std::function<bool(std::uint8_t*, std::size_t)> aleatoire;
  // The masking screen's state (0 not shown, 1 shown, 2 refused).
  std::function<std::uint8_t()> etatMasque;
  // The reachability code's reflexive test: false when the STUN-mapped
  // address (host order) is one of the PC's host candidates for `portLocal`,
  // else `sortie` is the server-reflexive candidate. None: every mapped
  // address counts as reflexive.
  std::function<bool(std::uint32_t adresse, std::uint16_t port, std::uint16_t portLocal,
                     ice::Candidate& sortie)>
      candidatReflexif;
  // The masking decisions' wish for the session's state (none: no wish is
  // refreshed by the command thread).
  std::function<bool(bool actif, std::uint8_t consigne, std::int64_t dernierSigne,
                     std::int64_t maintenantMs)>
      doitMasquer;
  // The sound thread's body, started by the video thread once its sender
  // exists and joined before the sender closes (none: no sound).
  std::function<void(StreamSession&, VideoSender&)> corpsSon;
  // Told of each image handed to the sender: its number, when its frame was
  // acquired, when it was submitted to the encoder and when it was handed
  // over (µs of the session's clock; benchmarks measure latency with it).
  std::function<void(std::uint32_t image, std::int64_t acquisUs, std::int64_t soumisUs,
                     std::int64_t remisUs)>
      imageRemise;
  // The video thread's naps and slot waits in place of real time (tests
  // advance a manual clock here).
  std::function<void(std::chrono::microseconds)> dormir;
  // The video thread's encoder opening in place of agent::ouvrirEncodeur
  // (tests hand out scripted encoders here).
  std::function<std::unique_ptr<agent::EncodeurVideo>(
      video::Appareil* appareil, std::uint64_t luid, ouverture::Ecran ecran,
      ouverture::Voulues voulues, const ouverture::RythmeDe& rythme, std::uint8_t formats,
      ouverture::Memoire& memoire, std::int64_t maintenant, ouverture::Resultat& resultat,
      std::shared_ptr<agent::ConvertisseurNv12> convertisseur)>
      ouvrirEncodeur;
  // Thread bodies in place of the session's own loops (tests).
  std::function<void(StreamSession&)> corpsVideo;
  std::function<void(StreamSession&)> corpsCommandes;
};

}  // namespace session

// One pointer-model screen per display, in list order.
std::vector<pointeur::Ecran> ecransDe(const std::vector<DisplayInfo>& affichages);

class StreamSession {
 public:
  // The keys the session handshake delivers, in the order secure::Channel::arm takes them.
  // Every copy wipes its keys when it goes.
  struct Cles {
    std::array<std::uint8_t, 32> envoi{};
    std::array<std::uint8_t, 32> reception{};
    std::uint64_t idLocal = 0;  // the PC's channel identifier
    std::uint64_t idPair = 0;   // the phone's
    std::array<std::uint8_t, 32> cleAcheminement{};

    Cles() = default;
    Cles(const Cles&) = default;
    Cles& operator=(const Cles&) = default;
    ~Cles();
  };

  // Throws only on allocation failure.
  StreamSession(std::uint64_t id, std::string ipRelai, std::uint16_t portVideo,
                std::uint16_t portCommandes, std::vector<DisplayInfo> affichages,
                const session::EtatAlimentation* alimentation, session::Entourage entourage = {});
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Starts the video thread, then the command thread. Once only: a stopped
  // session is never restarted (a second start throws std::logic_error).
  // When a thread cannot be created the session is stopped again and the
  // system error propagates.
  void start();
  // Joins the video thread, then the command thread, closes the command
  // socket and unplugs the gamepads. Nothing for a session never started or
  // already stopped. Caller: the holder, with its mutex held.
  void stop();

  void arm(const std::uint8_t* envoi, const std::uint8_t* reception, std::uint64_t idLocal,
           std::uint64_t idPair, const std::uint8_t* cleAcheminement);
  // When keys newer than `generation` exist: copies them and updates
  // `generation`. Without new keys it takes no lock.
  bool clesSiNouvelles(std::uint32_t& generation, Cles& sortie);

  void setRemoteCandidates(std::vector<ice::Candidate> candidats);
  std::vector<ice::Candidate> reflexiveCandidates() const;
  std::vector<ice::Candidate> candidatsDuTelephone() const;
  // The command thread's STUN result (at most one candidate).
  void poserReflexif(std::vector<ice::Candidate> candidats);

  // The command socket opened: it becomes the session's, and the messages go
  // to the relay's command address until the phone is heard.
  void installerPrise(std::unique_ptr<session::PriseCommandes> prise);
  bool priseOuverte() const;
  // The phone spoke from `source`: answer there from now on.
  void suivreSource(const session::AdresseIpv4& source);
  struct Destination {
    session::AdresseIpv4 adresse;
    bool connue = false;
    bool directe = false;
  };
  Destination destinationActuelle() const;
  session::AdresseIpv4 adresseDuRelai() const { return adresseRelai_; }
  secure::Vers versDe(const session::AdresseIpv4& a) const;

  bool abandonnee(std::int64_t maintenantMs) const;
  bool telephonePresent() const;

  void adopterEcrans(std::vector<pointeur::Ecran> liste);
  // The video thread's side of a new screen list, and the command thread's
  // adoption of it when `generation` is behind.
  void publierEcrans(std::vector<pointeur::Ecran> liste);
  bool adopterEcransPublies(std::uint64_t& generation);

  // Steady milliseconds of the session's clock.
  std::int64_t maintenantMs() const;
  // Waits up to `delai` or until the stop; whether the session is still
  // active. The thread loops wait here instead of sleeping.
  bool patienter(std::chrono::milliseconds delai);
  // A thread of the session failed on `quoi`: logged the first time, and
  // the session stops as described at `enEchec`. Any thread, any time.
  void arreterSurErreur(const char* fil, const char* quoi) noexcept;
  // `actif` false and every wait woken, from any thread; the holder's stop()
  // still joins the threads.
  void demanderArret() noexcept;

  void cmdLoop();
  void videoLoop();

  const session::Entourage& entourage() const { return entourage_; }
  port::Horloge& horloge() const { return *horloge_; }

  // Fixed at construction.
  const std::uint64_t id;
  const std::string ipRelai;
  const std::uint16_t portVideo;
  const std::uint16_t portCommandes;
  std::vector<DisplayInfo> affichages;  // the video thread may refresh it
  std::int32_t ecranInitial = 0;
  const session::EtatAlimentation* alimentation;
  port::Instant creation;

  mutable std::mutex mutexCles;
  Cles cles;
  std::atomic<std::uint32_t> generationCles{0};

  mutable std::mutex mutexReseau;  // guards the network state below
  session::AdresseIpv4 destination;
  bool destinationConnue = false;
  bool destinationDirecte = false;
  std::atomic<std::int32_t> changementsDestination{0};
  std::unique_ptr<session::PriseCommandes> socketCommandes;
  std::vector<ice::Candidate> candidatsTelephone;
  std::vector<ice::Candidate> candidatsReflexifs;

  std::vector<pointeur::Ecran> ecransSession;  // command thread only
  mutable std::mutex mutexEcrans;
  std::vector<pointeur::Ecran> ecransPublies;
  std::uint64_t generationEcrans = 0;
  std::unique_ptr<session::ModelePointeur> modelePointeur;  // may be absent
  std::unique_ptr<session::ManettesSession> manettesSession;  // may be absent
  bool longueurManetteDite = false;

  std::atomic<bool> actif{false};
  std::atomic<std::int64_t> debut{0};
  std::atomic<std::int64_t> dernierSigne{-1};
  std::atomic<bool> pauseTelephone{false};
  std::atomic<std::uint8_t> consigne{0};
  std::atomic<std::uint8_t> etatCoupure{0};
  std::atomic<std::int32_t> ecranDemande{-1};
  std::atomic<bool> statutMaintenant{false};
  std::atomic<std::int32_t> echo{0};
  std::atomic<std::uint32_t> derniereImageVue{0};
  std::atomic<std::uint16_t> allerRetour{0};
  std::atomic<std::int32_t> imagesPerdues{0};
  std::atomic<std::int32_t> demandesRafraichissement{0};
  std::atomic<std::uint64_t> pertesSignalees{0};
  std::atomic<std::int64_t> pertesSignaleesUs{0};
  std::atomic<std::int32_t> nombrePertesSignalees{0};
  // Set by the video thread when the session has no display it could show
  // (it logs why); the holder's watchdog then closes the session, so the
  // phone is not left waiting on a live session that never sends an image.
  std::atomic<bool> sansImage{false};
  // Set when one of the session's threads was left by an error: the session
  // is stopped (`actif` false, so the other threads and the sound end too)
  // and the holder's watchdog closes it.
  std::atomic<bool> enEchec{false};

  std::mutex mutexEmetteur;
  VideoSender* emetteur = nullptr;  // the video thread's current sender, owned by it
  pause_image::Suivi suivi;
  std::mutex mutexDetail;
  std::array<std::uint32_t, 17> detail{};
  std::atomic<bool> detailMaintenant{false};
  std::atomic<std::uint8_t> formatsApp{1};
  std::atomic<bool> formatsAnnonces{false};
  std::atomic<bool> capaciteAnnoncee{false};
  std::atomic<bool> annonceChangee{false};
  std::atomic<std::int32_t> lignesMax{1080};
  std::atomic<std::uint64_t> pixelsParSeconde{62'208'000};
  // Fed by the command thread (reports, decoding capability), turned by the
  // video thread; under its own mutex.
  RateController regulation;

  std::thread filVideo;
  std::thread filCommandes;

 private:
  void corps(const std::function<void(StreamSession&)>& remplacant, void (StreamSession::*propre)(),
             const char* nom);

  session::Entourage entourage_;
  port::Horloge* horloge_;
  session::AdresseIpv4 adresseRelai_;
  std::mutex mutexArret_;
  std::condition_variable signalArret_;
  bool demarree_ = false;  // start/stop run under the holder's mutex only
  bool arretee_ = false;
};

class SessionHolder {
 public:
  explicit SessionHolder(port::Horloge* horloge = nullptr);
  ~SessionHolder();
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;

  // Ends the current session if any (also one with the same id), then starts
  // `nouvelle`. When its start fails the session is dropped, not counted, and
  // the error propagates.
  void replace(std::unique_ptr<StreamSession> nouvelle);
  void stop();
  // Ends the current session when its id is `id`; logs the relay's motif.
  // `motif` goes to the log as given: the caller escapes an outside text
  // (journal_agent::echapperPourJournal).
  bool terminer(std::uint64_t id, const char* motif);
  // The 5-second watchdog: no sign for more than 60 s, a pause of more
  // than 61 minutes, no display to show or a thread stopped by an error
  // ends the session.
  void abandonnerSiAbsente();
  bool priseEnMainEnCours() const;
  // The arming callback of the session handshake: arms the current session
  // when the phone is (still) paired and records who armed it. False when
  // nothing was armed.
  bool armerLaCourante(const std::string& empreinte, const StreamSession::Cles& cles);
  // Ends the current session only when it is `laquelle`; logs `pourquoi`.
  bool fermerSiCourante(const StreamSession* laquelle, const char* pourquoi);
  // Called with `mutex` held.
  void fermerLaCourante();

  std::unique_ptr<StreamSession> courante;
  std::atomic<std::int32_t> ouvertes{0};
  std::atomic<std::int32_t> fermees{0};
  mutable std::mutex mutex;
  // The session the phone below armed; none while no session is armed (0 is
  // a valid session id).
  std::optional<std::uint64_t> idArme;
  std::string empreinteTelephone;    // "" : none
  std::function<bool(const std::string&)> estAppaire;

 private:
  port::Horloge* horloge_;
};

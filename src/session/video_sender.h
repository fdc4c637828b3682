// The session's video sender: cuts each encoded image into fragments of at
// most 1200 bytes, seals them as channel-2 datagrams of the session's one
// sending `secure::Channel` and sends them paced over UDP, keeps them for the
// repair thread, which resends what the phone reports missing, and seals the
// session's audio messages as channel-3 datagrams on the same route.
//
// Threads: the video thread calls everything but `demanderReemission`
// (command thread) and `armed`/`sendAudio` (sound thread); the sender runs
// its own emission and repair threads between `init` and `close`. The sound
// thread must have ended before `close`, which closes the socket that a
// `sendAudio` in flight would still use. No method holds two of the
// sender's mutexes at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "port/minuterie.h"
#include "port/udp.h"
#include "session/emission.h"
#include "session/etaleur.h"
#include "session/messages_commande.h"
#include "session/paquet_video.h"
#include "session/reemission.h"
#include "session/reserve_tranches.h"
#include "trust/secure_channel.h"

namespace session {

// Why `deposerImage` refused the last image (0 when it was accepted).
enum class RaisonRefus : std::uint8_t {
  kAcceptee = 0,
  kVide = 1,
  kTropGrande = 2,
  kFluxRompu = 3,
};

}  // namespace session

class VideoSender {
 public:
  using CompteursEmission = session::CompteursEmission;
  using BilanEmission = session::BilanEmission;

  struct Reglages {
    // False: no waitable timer, the threads spin (the fallback path).
    bool minuteriesFines = true;
  };

  VideoSender();
  explicit VideoSender(const Reglages& r);
  ~VideoSender();
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  // Opens the sender's socket towards the relay's video port and starts the
  // threads. False only when the socket cannot be created (or the relay
  // address is not dotted IPv4 text).
  bool init(std::uint64_t session, std::string_view relais, std::uint16_t portVideo);

  // Waits until the image in hand has left, then arms the sealing channel.
  bool arm(const std::uint8_t cleEnvoi[32], const std::uint8_t cleReception[32],
           std::uint64_t idLocal, std::uint64_t idPair, const std::uint8_t cleRoutage[32]);
  bool armed() const;

  // The image's number, or 0 when refused (see raisonRefus()). Blocks while
  // two images are already in the sender's hands; after a key frame or a
  // marked image, also until it has left (then bilanAppelant() tells how).
  std::uint32_t deposerImage(const std::uint8_t* octets, std::uint64_t taille, bool hevc, bool cle,
                             std::uint32_t marqueReparation, bool retenue);
  session::RaisonRefus raisonRefus() const { return raison_; }
  // The number the next image handed over will get; read on the caller's
  // (the video loop's) thread, the one that hands images over.
  std::uint32_t prochaineImage() const { return prochaineImage_; }
  // An image was refused as too big and no key image went out since.
  bool fluxRompu() const { return fluxRompu_; }
  // A key frame was refused for its size while the stream was broken; the
  // video loop reads and clears it.
  bool cleRefuseeRompu() const { return cleRefuseeRompu_; }
  void effacerCleRefuseeRompu() { cleRefuseeRompu_ = false; }
  BilanEmission bilanAppelant() const;
  BilanEmission dernierBilan() const;

  void definirConsigne(std::int32_t kbps, std::int32_t ips);
  void definirAllerRetour(std::uint16_t rttMs);
  void definirExemplaires(std::int32_t n);

  // Lowers the key-frame start cap after a key frame that left at `debit`
  // bytes per second did not arrive; the new cap.
  std::int64_t cleNonRemise(std::int64_t debit);
  std::int64_t plafondCle() const { return plafondCle_.load(std::memory_order_relaxed); }

  // Datagrams go to `telephone` on `prise` (the command socket, lent: the
  // sender never closes it) until restoreRelayRoute.
  void redirect(port::PriseUdp prise, port::AdresseUdp telephone);
  void restoreRelayRoute();
  // True when datagrams to `adresse` take the direct route.
  bool versDe(port::AdresseUdp adresse) const;

  bool sendAudio(const std::uint8_t* message, std::uint64_t longueur);

  void demanderReemission(contract::NackTranches nack);
  // When a fragment of `image` was last resent, µs; 0 when never or unknown.
  std::int64_t dernierRenvoiUs(std::uint32_t image);

  CompteursEmission compteursVideo() const;

  void close();

  // Both threads' wait: a fine timer when there is one and more than 100 µs
  // to wait, else a busy wait on the steady clock.
  static void attendre(port::MinuterieFine* minuterie, std::int64_t us);

  // The steady clock in µs, as the sender stamps datagrams.
  static std::int64_t maintenantUs();

 private:
  struct ImageEnMain {
    paquet_video::Entete entete;
    std::vector<std::uint8_t> octets;
    std::size_t taille = 0;
  };
  class Moyens;

  void boucleEmission();
  void boucleReemission();
  session::Envoi sceller(std::uint8_t* tampon, std::size_t capacite, std::size_t n,
                         std::uint8_t canal);
  void attendreMainLibre(std::unique_lock<std::mutex>& l);

  std::unique_ptr<port::MinuterieFine> minuterieEmission_;
  std::unique_ptr<port::MinuterieFine> minuterieReemission_;
  const Reglages reglages_;
  port::DemarrageReseau reseau_;

  std::mutex mutexEmission_;
  std::condition_variable condEmission_;
  std::array<ImageEnMain, 2> emplacements_;
  int prochainEmplacement_ = 0;
  int enAttente_ = 0;
  bool occupe_ = false;
  bool arretEmission_ = false;
  std::thread filEmission_;
  ImageEnMain preparee_;
  ImageEnMain enCours_;  // the emission thread's
  session::Etaleur etaleurEmission_;

  std::atomic<std::int32_t> kbps_{5000};
  std::atomic<std::int32_t> ips_{30};
  std::atomic<std::int64_t> plafondCle_{0};
  session::CompteursAtomiques compteurs_{};

  mutable std::mutex mutexBilan_;
  BilanEmission dernierBilan_;
  BilanEmission bilanAppelant_;

  mutable std::mutex mutexRoute_;
  session::ReserveTranches reserve_;
  std::mutex mutexReserve_;

  reemission::Travail travail_;
  std::uint64_t demandesPerdues_ = 0;
  bool arretReemission_ = false;
  std::atomic<bool> arretReemissionVu_{false};
  mutable std::mutex mutexReemission_;
  std::condition_variable condReemission_;
  std::thread filReemission_;
  session::Etaleur etaleurReemission_;
  std::atomic<std::uint16_t> rtt_{0};
  std::atomic<std::int32_t> copies_{1};
  std::array<std::uint8_t, paquet_video::kDatagrammeMax> tamponReemission_{};

  std::array<std::uint8_t, paquet_video::kDatagrammeAudio> tamponAudio_{};

  port::PriseUdp priseCourante_ = port::kPriseUdpInvalide;
  port::PriseUdp prisePropre_ = port::kPriseUdpInvalide;
  port::AdresseUdp relais_;
  port::AdresseUdp destination_;

  std::uint64_t session_ = 0;
  std::uint32_t prochaineImage_ = 1;
  bool fluxRompu_ = false;
  bool cleRefuseeRompu_ = false;
  session::RaisonRefus raison_ = session::RaisonRefus::kAcceptee;

  secure::Channel canal_;
  std::array<std::uint8_t, paquet_video::kDatagrammeMax> tamponVideo_{};
  std::atomic<bool> arretEmissionVu_{false};
};

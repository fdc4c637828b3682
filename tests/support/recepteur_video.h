// The phone's side of the video path, for tests and benchmarks: receives
// sealed channel-2 and channel-3 datagrams on a loopback UDP socket, opens
// them with the phone's keys, reassembles the images, records each
// fragment's arrival time and builds the negative acknowledgements the phone
// would send (command kind 22, sub-kind 1). It also opens the PC's command
// messages (channel 1) and seals and sends the phone's own from the same
// socket, which is where the PC takes the relay to be.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "port/udp.h"
#include "session/messages_commande.h"
#include "session/paquet_video.h"
#include "trust/secure_channel.h"

namespace test {

struct ClesSession {
  std::uint8_t envoiPc[32];      // the PC's send key
  std::uint8_t receptionPc[32];  // the PC's receive key
  std::uint64_t idPc = 0;
  std::uint64_t idTelephone = 0;
  std::uint8_t routage[32];
};
// Keys and identifiers drawn from `graine`.
ClesSession clesDeTest(std::uint32_t graine);

// The steady clock in µs, the time base of every arrival recorded here.
std::int64_t maintenantUs();

// One video header as read back from an opened datagram.
using EnteteLu = paquet_video::Entete;

// `n` bytes that differ from one `graine` to the next.
std::vector<std::uint8_t> octetsDeTest(std::size_t n, std::uint32_t graine = 1);

// A UDP socket bound to 127.0.0.1 on a port of the system's choice, with
// `tampon` bytes of send and receive buffer; invalid on failure.
port::PriseUdp ouvrirBoucleLocale(int tampon, port::AdresseUdp& adresse);

struct TrancheRecue {
  EnteteLu entete;
  std::uint16_t longueur = 0;  // payload bytes
  std::size_t datagramme = 0;  // sealed length
  bool routeRelais = false;    // the routing tag was not 16 zero bytes
  std::int64_t arriveeUs = 0;  // steady clock
  port::AdresseUdp source;
};

struct ImageRecue {
  std::uint32_t numero = 0;
  std::uint16_t nombre = 0;
  std::uint8_t drapeaux = 0;
  std::uint32_t marque = 0;
  std::vector<std::uint8_t> octets;  // nombre * 1200, cut to size when complete
  std::vector<std::uint8_t> recue;   // per fragment: times received
  std::size_t taille = 0;
  std::size_t manquantes = 0;
  std::int64_t premiereUs = 0;
  std::int64_t completeUs = 0;  // 0 while incomplete
  std::int64_t dernierNackUs = 0;
  bool complete() const { return nombre > 0 && manquantes == 0; }
};

class RecepteurVideo {
 public:
  explicit RecepteurVideo(const ClesSession& cles);
  ~RecepteurVideo();
  RecepteurVideo(const RecepteurVideo&) = delete;
  RecepteurVideo& operator=(const RecepteurVideo&) = delete;

  bool pret() const { return prise_ != port::kPriseUdpInvalide; }
  port::AdresseUdp adresse() const { return adresse_; }
  port::PriseUdp prise() const { return prise_; }

  // Waits (up to `delaiMs`) until `condition` holds under the lock.
  template <class Condition>
  bool attendre(int delaiMs, Condition condition) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(delaiMs), [&] { return condition(*this); });
  }

  // Read under `verrou()` or after the traffic has stopped.
  std::mutex& verrou() { return m_; }
  const std::map<std::uint32_t, ImageRecue>& images() const { return images_; }
  const std::vector<TrancheRecue>& journal() const { return journal_; }
  const std::vector<std::vector<std::uint8_t>>& audio() const { return audio_; }
  std::uint64_t refuses() const { return refuses_; }
  // Sealed datagrams as they arrived, before opening (kept when `garder`).
  void garderBruts(bool garder) {
    std::lock_guard<std::mutex> l(m_);
    garderBruts_ = garder;
  }
  const std::vector<std::vector<std::uint8_t>>& bruts() const { return bruts_; }

  // The phone numbers all its command messages in one stream, from 1.
  std::uint32_t sequenceSuivante() { return sequence_.fetch_add(1); }
  // Seals the plaintext `clair` on channel 1 for the relay route and sends it
  // from the receiver's socket to `vers`; false when it could not be sealed
  // or sent.
  bool envoyerCommande(port::AdresseUdp vers, commande::Octets clair);
  // The PC's command messages opened so far, by kind.
  std::uint64_t commandesRecues(std::uint8_t nature) const;
  // The last echo reply (kind 24): its 8 bytes and arrival time.
  struct EchoRecu {
    commande::Echo valeur{};
    std::int64_t arriveeUs = 0;
  };
  std::optional<EchoRecu> dernierEcho() const;

  // The missing fragments of `image` as negative acknowledgements, 64
  // fragments per message at most.
  std::vector<contract::NackTranches> manquantes(std::uint32_t image) const;
  // The same as command messages (kind 22, sub-kind 1) of `session`.
  std::vector<std::vector<std::uint8_t>> messagesNack(std::uint64_t session, std::uint32_t image);

  // Asks the phone's way: whenever the socket has been drained and has
  // stayed empty for a moment, `aRedemander` runs and what it returns goes
  // to `envoi` (called on the receiver's thread, without its lock).
  using EnvoiNack = std::function<void(const contract::NackTranches&)>;
  void redemanderSeul(EnvoiNack envoi, std::int64_t silenceUs, std::int64_t repriseUs);

  // What a phone does on its own: every incomplete image younger than 1 s
  // that has been quiet for `silenceUs` (or that a later image overtook) is
  // asked for again, at most once per `repriseUs`. Marks what it asks for.
  std::vector<contract::NackTranches> aRedemander(std::int64_t maintenant, std::int64_t silenceUs,
                                                  std::int64_t repriseUs);

 private:
  void boucle();
  void traiter(std::uint8_t* d, std::size_t n, port::AdresseUdp source, std::int64_t arrivee);
  void traiterCommande(const std::uint8_t* clair, std::size_t n, std::int64_t arrivee);

  secure::Channel canal_;
  // Channel 1 apart: the PC counts each channel from its own instance, so
  // one replay window over both would refuse the slower one.
  secure::Channel commandes_;
  port::DemarrageReseau reseau_;
  port::PriseUdp prise_ = port::kPriseUdpInvalide;
  port::AdresseUdp adresse_;
  std::thread fil_;
  bool fin_ = false;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, ImageRecue> images_;
  std::vector<TrancheRecue> journal_;
  std::vector<std::vector<std::uint8_t>> audio_;
  std::vector<std::vector<std::uint8_t>> bruts_;
  bool garderBruts_ = false;
  std::uint64_t refuses_ = 0;
  std::atomic<std::uint32_t> sequence_{1};
  std::array<std::uint64_t, 256> commandesRecues_{};
  std::optional<EchoRecu> dernierEcho_;
  EnvoiNack envoiNack_;
  std::int64_t silenceUs_ = 0;
  std::int64_t repriseUs_ = 0;
};

}  // namespace test

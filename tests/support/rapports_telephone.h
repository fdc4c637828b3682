// What a phone sends on its own while it watches the stream, as far as the
// PC's rate control needs it: the formats it accepts and its decoding
// capability once, then every period an echo request (its round trip gives
// the report's round-trip time) and a report (kind 8) of the images that
// reached the receiver since the previous one. Everything leaves from the
// receiver's socket, as through the relay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "port/udp.h"
#include "recepteur_video.h"
#include "session/messages_commande.h"

namespace test {

struct ReglagesRapports {
  std::uint8_t formats = commande::kFormatsParDefaut;
  commande::Capacite capacite;
  std::chrono::milliseconds periode{250};
  // An incomplete image this old, with a later one complete, is given up:
  // lost after repair.
  std::chrono::milliseconds abandon{500};
};

class RapportsTelephone {
 public:
  // `agent`: the session's command socket.
  RapportsTelephone(RecepteurVideo& recepteur, std::uint64_t session, port::AdresseUdp agent,
                    const ReglagesRapports& r = {});
  ~RapportsTelephone();
  RapportsTelephone(const RapportsTelephone&) = delete;
  RapportsTelephone& operator=(const RapportsTelephone&) = delete;

  // Sends the formats and the capability, then starts reporting; false when
  // either could not be sent.
  bool demarrer();
  void arreter();

  std::uint64_t rapportsEnvoyes() const;

 private:
  // The report of what arrived up to `maintenant` (steady clock, µs) since the
  // previous call; takes the receiver's lock.
  commande::Rapport rapportDeLaPeriode(std::int64_t maintenant);
  // Sends the first `longueur` bytes of `clair` when `longueur` is not 0.
  bool envoyer(const std::uint8_t* clair, std::size_t longueur);
  void boucle();

  RecepteurVideo& recepteur_;
  const std::uint64_t session_;
  const port::AdresseUdp agent_;
  const ReglagesRapports r_;
  // The first image not yet counted in a report.
  std::uint32_t suivante_ = 0;
  std::int32_t echo_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool fin_ = false;
  std::uint64_t envoyes_ = 0;
  std::thread fil_;
};

}  // namespace test

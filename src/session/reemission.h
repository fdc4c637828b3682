// Loss repair: the phone's requests, second copies and the tail probe, and
// the service of one request from the store of sent fragments. Plain code
// told the time through MoyensEnvoi; VideoSender's repair thread drives it
// under its own locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "session/emission.h"
#include "session/messages_commande.h"
#include "session/reserve_tranches.h"

namespace reemission {

struct Demande {
  contract::NackTranches nack;
  std::int64_t heure = 0;     // request time, µs
  std::uint8_t nature = 0;    // kTelephone or kCopie
  std::int64_t echeance = 0;  // a second copy is not served before this
  std::int64_t limite = 0;    // a second copy's deadline
};
inline constexpr std::uint8_t kTelephone = 0;
inline constexpr std::uint8_t kCopie = 1;

inline constexpr std::size_t kFileMax = 16;
inline constexpr std::int64_t kVieImageUs = 1000000;
inline constexpr std::int64_t kDelaiCopieUs = 10000;
inline constexpr std::uint8_t kRenvoisMax = 3;

// A first-in first-out queue of at most kFileMax requests, in place.
class File {
 public:
  bool vide() const { return nombre_ == 0; }
  std::size_t taille() const { return nombre_; }
  const Demande& premiere() const { return d_[tete_]; }
  // Appends; when full, the oldest goes first. True when one was dropped.
  bool ajouter(const Demande& d);
  Demande retirer();

 private:
  std::array<Demande, kFileMax> d_{};
  std::size_t tete_ = 0;
  std::size_t nombre_ = 0;
};

// The repair thread's pending work; no lock (the repair mutex guards it).
struct Travail {
  File demandes;
  File copies;
  bool sondeEnAttente = false;
  std::uint32_t sondeImage = 0;
  std::uint16_t sondeTranche = 0;
  std::int64_t sondeEcheance = 0;
};

// What the repair thread does next at `maintenant`: a request to serve, or
// none and the time to wake up at (INT64_MAX: only when told). `sonde` says
// the request is the tail probe, which is counted here.
struct Choix {
  std::optional<Demande> demande;
  bool sonde = false;
  std::int64_t reveil = INT64_MAX;
};
Choix choisir(Travail& t, std::int64_t maintenant, session::CompteursAtomiques& c);

// The time window within which a resend to the phone is still useful.
std::int64_t limiteTranche(std::int64_t heureDemande, std::uint16_t rttMs,
                           std::int64_t dernierRenvoi);

struct Parametres {
  std::int32_t copies = 1;
  std::uint16_t rttMs = 0;
  std::int32_t kbps = 5000;
};

// Serves one request to its end (or to the stop of the thread) and returns
// the second copy to queue, if any.
std::optional<Demande> servir(const Demande& d, bool sonde, const Parametres& p,
                              session::ReserveTranches& reserve, std::mutex& mutexReserve,
                              session::Etaleur& etaleur, session::MoyensEnvoi& m,
                              session::CompteursAtomiques& c);

}  // namespace reemission

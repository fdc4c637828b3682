// What the two sending threads share: the counters of the sender, the means
// a pacing loop needs (time, waits, sealing and sending one fragment), and
// the paced emission of one image. The loops are plain functions over these
// means, so they run on a simulated clock in tests; VideoSender provides the
// real ones.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "session/etaleur.h"
#include "session/paquet_video.h"

namespace session {

// The sender's 19 cumulative counters, in this order.
using CompteursEmission = std::array<std::uint64_t, 19>;
using CompteursAtomiques = std::array<std::atomic<std::uint64_t>, 19>;

namespace compteur {
inline constexpr std::size_t kOctets = 0;
inline constexpr std::size_t kDatagrammes = 1;
inline constexpr std::size_t kImages = 2;
inline constexpr std::size_t kEchecs = 3;
inline constexpr std::size_t kTempsEmission = 4;
inline constexpr std::size_t kTempsAttente = 5;
inline constexpr std::size_t kDemandes = 6;
inline constexpr std::size_t kDemandesPerdues = 7;
inline constexpr std::size_t kImageInconnue = 8;
inline constexpr std::size_t kRenvoyees = 9;
inline constexpr std::size_t kOctetsRenvoyes = 10;
inline constexpr std::size_t kPlusGardee = 11;
inline constexpr std::size_t kTropVieille = 12;
inline constexpr std::size_t kDejaTroisFois = 13;
inline constexpr std::size_t kHorsDelai = 14;
inline constexpr std::size_t kDemandeTardive = 15;
inline constexpr std::size_t kInterrompues = 16;
inline constexpr std::size_t kSondes = 17;
inline constexpr std::size_t kSecondesCopies = 18;
}  // namespace compteur

inline void ajouter(CompteursAtomiques& c, std::size_t i, std::uint64_t v = 1) {
  c[i].fetch_add(v, std::memory_order_relaxed);
}

struct BilanEmission {
  std::int32_t datagrammes = 0;
  std::uint64_t octets = 0;  // sealed datagram bytes
  std::int32_t echecs = 0;
  std::int64_t duree = 0;  // µs, last send minus first send
  std::int64_t debit = 0;  // bytes per second
  friend bool operator==(const BilanEmission&, const BilanEmission&) = default;
};

// The fate of one fragment handed to the network.
struct Envoi {
  enum Issue { kNonScelle, kEchec, kParti };
  Issue issue = kNonScelle;
  std::size_t octets = 0;  // the datagram's length when sealed
};

class MoyensEnvoi {
 public:
  virtual ~MoyensEnvoi() = default;
  virtual std::int64_t maintenantUs() = 0;
  // Waits about `us` (> 0). May return early; callers loop on the time.
  virtual void attendreUs(std::int64_t us) = 0;
  // The thread was asked to stop.
  virtual bool arrete() = 0;
  // Seals the header (its send time set now) and payload, and sends them
  // on the route in force.
  virtual Envoi envoyer(paquet_video::Entete e, const std::uint8_t* charge, std::size_t n) = 0;
};

// Waits until `echeance` or a stop; false when stopped first.
bool attendreJusqua(MoyensEnvoi& m, std::int64_t echeance);

// Sends the image's fragments paced by `etaleur` at `debit`. `premiereScellee`
// runs once, when the first fragment was sealed. Stops before the next
// fragment when the thread is asked to stop.
template <class PremiereScellee>
BilanEmission etalerImage(paquet_video::Entete e, const std::uint8_t* octets, std::size_t taille,
                          std::int64_t debit, Etaleur& etaleur, MoyensEnvoi& m,
                          PremiereScellee premiereScellee) {
  BilanEmission b;
  etaleur.debuterRafale(m.maintenantUs(), debit);
  bool scellee = false;
  std::size_t fait = 0;
  for (e.index = 0; fait < taille; ++e.index) {
    const std::size_t n = taille - fait < paquet_video::kChargeMax ? taille - fait
                                                                   : paquet_video::kChargeMax;
    if (!attendreJusqua(m, etaleur.echeance(static_cast<std::int64_t>(n + paquet_video::kSurcout))))
      break;
    const Envoi r = m.envoyer(e, octets + fait, n);
    fait += n;
    if (r.issue == Envoi::kNonScelle) {
      ++b.echecs;
      continue;
    }
    if (!scellee) {
      scellee = true;
      premiereScellee();
    }
    if (r.issue == Envoi::kEchec) {
      ++b.echecs;
      continue;
    }
    ++b.datagrammes;
    b.octets += r.octets;
    etaleur.envoye(static_cast<std::int64_t>(r.octets), m.maintenantUs());
  }
  b.duree = etaleur.dernierEnvoi() - etaleur.premierEnvoi();
  b.debit = etaleur.debit();
  return b;
}

}  // namespace session

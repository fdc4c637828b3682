/*
 * A single thread receives, decides each loss, queues and sends, so the random generator and the
 * burst state need no lock of their own. Its loop first empties the queue of whatever is due, then
 * waits briefly for one datagram. Calls given to retour share that queue and leave in due order
 * among the datagrams, the earlier queued first on a tie. The mutex guards the queue, the counters
 * and the stop flag.
 */
#include "lien_perte.h"

#include <algorithm>
#include <chrono>

#include "recepteur_video.h"

namespace test {

LienPerte::LienPerte(const ReglagesLien& r, port::AdresseUdp destination)
    : r_(r), destination_(destination), alea_(r.graine) {
  prise_ = ouvrirBoucleLocale(8 << 20, entree_);
  if (prise_ == port::kPriseUdpInvalide) return;
  fil_ = std::thread([this] { boucle(); });
}

LienPerte::~LienPerte() {
  {
    std::lock_guard<std::mutex> l(m_);
    fin_ = true;
  }
  // The thread uses the socket until it ends, so the close must follow the join. Whatever is still
  // queued is dropped.
  if (fil_.joinable()) fil_.join();
  port::udpFermer(prise_);
}

// Keeps the top 53 bits, giving a value in [0, 1): a probability of 0 never fires and 1 always
// does.
double LienPerte::tirer() { return static_cast<double>(alea_() >> 11) * 0x1.0p-53; }

bool LienPerte::perdre() {
  // A cut consumes no draw, so the burst state stands still meanwhile.
  if (coupe_.load()) return true;
  if (!r_.gilbert) return tirer() < r_.perte;
  // The loss is drawn in the current state, before the second draw may change it for the next
  // datagram.
  const bool perdu = tirer() < (mauvais_ ? r_.perteMauvais : r_.perteBon);
  if (tirer() < (mauvais_ ? r_.mauvaisVersBon : r_.bonVersMauvais)) mauvais_ = !mauvais_;
  return perdu;
}

void LienPerte::retour(std::function<void()> f) {
  std::lock_guard<std::mutex> l(m_);
  file_.push(EnVol{maintenantUs() + r_.delaiUs, ordre_++, {}, std::move(f)});
}

std::uint64_t LienPerte::recus() const {
  std::lock_guard<std::mutex> l(m_);
  return recus_;
}
std::uint64_t LienPerte::perdus() const {
  std::lock_guard<std::mutex> l(m_);
  return perdus_;
}
std::uint64_t LienPerte::octetsPerdus() const {
  std::lock_guard<std::mutex> l(m_);
  return octetsPerdus_;
}

void LienPerte::boucle() {
  std::vector<std::uint8_t> tampon(65536);
  for (;;) {
    // Everything due goes out first; the wait for input is bounded by the
    // next due datagram.
    int delaiMs = 5;
    for (;;) {
      EnVol v;
      {
        std::lock_guard<std::mutex> l(m_);
        if (fin_) return;
        if (file_.empty()) break;
        const std::int64_t reste = file_.top().echeance - maintenantUs();
        if (reste > 0) {
          // At least 1 ms: a zero time-out would spin on the socket (and,
          // under wine, flood the shared wineserver); a datagram may leave
          // up to 1 ms late, which a link with a fixed delay tolerates.
          delaiMs = static_cast<int>(std::clamp<std::int64_t>((reste + 999) / 1000, 1, 5));
          break;
        }
        // top() is const, hence the cast. The move leaves the due time and order intact, so pop
        // can still compare.
        v = std::move(const_cast<EnVol&>(file_.top()));
        file_.pop();
      }
      // Runs without the lock: a call that itself uses retour would otherwise deadlock.
      if (v.appel) {
        v.appel();
      } else {
        port::udpEnvoyer(prise_, v.octets.data(), v.octets.size(), destination_);
      }
    }
    port::AdresseUdp source;
    const long n = port::udpRecevoir(prise_, tampon.data(), tampon.size(), source, delaiMs);
    if (n <= 0) continue;
    const std::int64_t arrivee = maintenantUs();
    std::lock_guard<std::mutex> l(m_);
    ++recus_;
    if (perdre()) {
      ++perdus_;
      octetsPerdus_ += static_cast<std::uint64_t>(n);
      continue;
    }
    std::int64_t echeance = arrivee + r_.delaiUs;
    if (r_.reordre > 0 && tirer() < r_.reordre) echeance += r_.retardReordreUs;
    file_.push(EnVol{echeance, ordre_++,
                     std::vector<std::uint8_t>(tampon.data(), tampon.data() + n), {}});
  }
}

}  // namespace test

/*
 * Once the formats and capability are sent, a thread wakes every period, sends a report on the
 * images held by the receiver, then an echo request. The answer to that request is recorded by the
 * receiver and gives a later report its round trip. The mutex guards the stop flag and the count
 * of reports sent; the image cursor and echo number belong to the thread alone.
 */
#include "rapports_telephone.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace test {

RapportsTelephone::RapportsTelephone(RecepteurVideo& recepteur, std::uint64_t session,
                                     port::AdresseUdp agent, const ReglagesRapports& r)
    : recepteur_(recepteur), session_(session), agent_(agent), r_(r) {}

RapportsTelephone::~RapportsTelephone() { arreter(); }

bool RapportsTelephone::envoyer(const std::uint8_t* clair, std::size_t longueur) {
  // A length of 0, nothing written, counts as a failed send.
  return longueur != 0 && recepteur_.envoyerCommande(agent_, {clair, longueur});
}

bool RapportsTelephone::demarrer() {
  std::array<std::uint8_t, commande::kClairMax> m{};
  const bool formats = envoyer(
      m.data(), commande::ecrireFormats(m, session_, recepteur_.sequenceSuivante(), r_.formats));
  const bool capacite = envoyer(
      m.data(), commande::ecrireCapacite(m, session_, recepteur_.sequenceSuivante(), r_.capacite));
  if (!formats || !capacite) return false;
  fil_ = std::thread([this] { boucle(); });
  return true;
}

void RapportsTelephone::arreter() {
  {
    std::lock_guard<std::mutex> l(m_);
    fin_ = true;
  }
  cv_.notify_all();
  // May be called again, as the destructor does: a thread already joined, or never started, is
  // skipped.
  if (fil_.joinable()) fil_.join();
}

std::uint64_t RapportsTelephone::rapportsEnvoyes() const {
  std::lock_guard<std::mutex> l(m_);
  return envoyes_;
}

commande::Rapport RapportsTelephone::rapportDeLaPeriode(std::int64_t maintenant) {
  commande::Rapport r;
  r.echo = ++echo_;
  // The round trip of the last echo answered; the request carried its send
  // time. Below a millisecond still counts as one: 0 would mean "none".
  if (const auto e = recepteur_.dernierEcho()) {
    std::int64_t envoi = 0;
    std::memcpy(&envoi, e->valeur.data(), sizeof envoi);
    // Rounds up: 12,300 µs gives 13 ms. An unusable send time leaves the field at its default.
    if (envoi > 0 && envoi <= e->arriveeUs)
      r.allerRetourMs = static_cast<std::uint16_t>(
          std::clamp<std::int64_t>((e->arriveeUs - envoi + 999) / 1000, 1, 65535));
  }
  // Taken only now because dernierEcho locks the receiver itself.
  std::lock_guard<std::mutex> l(recepteur_.verrou());
  const auto& images = recepteur_.images();
  for (auto it = images.rbegin(); it != images.rend(); ++it)
    if (it->second.complete()) {
      r.derniereImageVue = it->first;
      break;
    }
  // Images are counted in order, each once: complete ones as shown, and
  // incomplete ones once they are given up.
  std::uint64_t tranches = 0, manquantes = 0;
  // At most 254 images go in one report; the rest wait for the next. Numbers with no slice
  // received are not in the map and are passed over uncounted.
  for (auto it = images.lower_bound(suivante_); it != images.end() && r.images < 254; ++it) {
    const auto& [n, im] = *it;
    if (!im.complete()) {
      const bool abandonnee = maintenant - im.premiereUs >
                                  std::chrono::microseconds(r_.abandon).count() &&
                              n < r.derniereImageVue;
      // An image still hoped for blocks those after it: with 7 incomplete and 8 complete, neither
      // is counted until 7 reaches the abandon age.
      if (!abandonnee) break;
      ++r.imagesPerdues;
      manquantes += im.manquantes;
    } else {
      ++r.imagesTelephone;
    }
    ++r.images;
    tranches += im.nombre;
    suivante_ = n + 1;
  }
  // The link's loss: what never arrived, repairs included.
  if (tranches > 0) r.pertesLien = static_cast<std::uint8_t>(manquantes * 100 / tranches);
  return r;
}

void RapportsTelephone::boucle() {
  std::array<std::uint8_t, commande::kClairMax> m{};
  auto prochain = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> l(m_);
  while (!fin_) {
    // Steps from the previous due time, not from now, so the sending time does not add up as
    // drift.
    prochain += r_.periode;
    if (cv_.wait_until(l, prochain, [this] { return fin_; })) return;
    // Released while building and sending, so arreter and rapportsEnvoyes need not wait for the
    // socket.
    l.unlock();
    const std::int64_t maintenant = maintenantUs();
    const commande::Rapport r = rapportDeLaPeriode(maintenant);
    const bool envoye = envoyer(
        m.data(), commande::ecrireRapport(m, session_, recepteur_.sequenceSuivante(), r));
    commande::Echo e{};
    // The request carries its own send time, which rapportDeLaPeriode copies back out of the
    // answer.
    std::memcpy(e.data(), &maintenant, sizeof maintenant);
    envoyer(m.data(), commande::ecrireEcho(m, session_, recepteur_.sequenceSuivante(), e));
    l.lock();
    if (envoye) ++envoyes_;
  }
}

}  // namespace test

/*
 * Chooses the next repair request and resends its fragments, paced, from the store. choisir takes
 * phone requests first, then a second copy that is due, then the tail probe; servir sends the
 * chosen one and may hand back a second copy, which returns through choisir once queued. The
 * store's mutex is taken only for short lookups, never across a wait or a send, so servir looks
 * the image up again each time.
 */
#include "session/reemission.h"

#include <algorithm>

namespace reemission {

using session::ajouter;
namespace cpt = session::compteur;

bool File::ajouter(const Demande& d) {
  bool perdue = false;
  // Dropping the head frees the slot written next: with tete_ 3 and 16 queued, retirer gives tete_
  // 4 and nombre_ 15, and (4 + 15) % 16 is 3.
  if (nombre_ == kFileMax) {
    retirer();
    perdue = true;
  }
  d_[(tete_ + nombre_) % kFileMax] = d;
  ++nombre_;
  return perdue;
}

// The queue must not be empty: nothing is checked here, and nombre_ is unsigned.
Demande File::retirer() {
  const Demande d = d_[tete_];
  tete_ = (tete_ + 1) % kFileMax;
  --nombre_;
  return d;
}

Choix choisir(Travail& t, std::int64_t maintenant, session::CompteursAtomiques& c) {
  Choix r;
  if (!t.demandes.vide()) {
    r.demande = t.demandes.retirer();
    return r;
  }
  // Only the head is tested, which relies on copies being queued in order of echeance; servir
  // stamps each with its finishing time plus a constant delay.
  if (!t.copies.vide()) {
    if (t.copies.premiere().echeance <= maintenant) {
      r.demande = t.copies.retirer();
      return r;
    }
    r.reveil = t.copies.premiere().echeance;
  }
  if (t.sondeEnAttente) {
    if (t.sondeEcheance <= maintenant) {
      t.sondeEnAttente = false;
      Demande d;
      // Bitmap 1 asks for the single fragment sondeTranche. As kTelephone, the probe counts
      // towards kRenvoisMax and gets its deadline from the present time.
      d.nack = {t.sondeImage, t.sondeTranche, 1};
      d.heure = maintenant;
      d.nature = kTelephone;
      r.demande = d;
      r.sonde = true;
      // Clears the wake-up time a waiting copy may have left; reveil matters only when no request
      // is returned.
      r.reveil = INT64_MAX;
      ajouter(c, cpt::kSondes);
      return r;
    }
    r.reveil = std::min(r.reveil, t.sondeEcheance);
  }
  return r;
}

std::int64_t limiteTranche(std::int64_t heureDemande, std::uint16_t rttMs,
                           std::int64_t dernierRenvoi) {
  const std::int64_t rtt = rttMs;
  // With rtt 80 ms, w is 160 ms and the limit falls 75 ms after the request; with 20 ms, w is 70
  // ms and the limit 45 ms. Without a measure, it is 145 ms.
  const std::int64_t w = rtt > 0 ? (std::max<std::int64_t>(rtt, 50) + rtt) * 1000 : 150000;
  std::int64_t limite = heureDemande + w - rtt * 1000;
  if (dernierRenvoi > 0) limite = std::max(limite, dernierRenvoi + w);
  return limite - 5000;
}

std::optional<Demande> servir(const Demande& d, bool sonde, const Parametres& p,
                              session::ReserveTranches& reserve, std::mutex& mutexReserve,
                              session::Etaleur& etaleur, session::MoyensEnvoi& m,
                              session::CompteursAtomiques& c) {
  const std::uint32_t image = d.nack.image;
  const std::uint32_t premier = d.nack.premier;
  const std::uint64_t bitmap = d.nack.bitmap;
  std::uint32_t nombre = 0;
  std::int64_t depot = 0;
  std::int64_t debitImage = 0;
  // The last resend before this request: the resends of this very request
  // must not push its own deadline further on.
  std::int64_t dernierAvant = 0;
  {
    // Values are copied out because the pointer is not to be used once the lock is released. A
    // missing image leaves nombre at 0.
    std::lock_guard<std::mutex> l(mutexReserve);
    const session::ImageGardee* im = reserve.image(image);
    if (im && im->nombre > 0) {
      nombre = im->nombre;
      depot = im->depot;
      debitImage = im->debit;
      dernierAvant = im->dernierRenvoi;
    }
  }
  if (nombre == 0) {
    ajouter(c, cpt::kImageInconnue);
    return std::nullopt;
  }

  const std::int64_t debit = session::debitReparation(p.kbps, debitImage);
  std::int64_t maintenant = m.maintenantUs();
  etaleur.debuterRafale(maintenant, debit);

  // Bits beyond the image's last fragment are not counted.
  std::int64_t g = 0;
  for (std::uint32_t i = 0; i < 64; ++i)
    if (((bitmap >> i) & 1) && premier + i < nombre) ++g;

  const std::int64_t expiration = depot + kVieImageUs;
  const auto max = static_cast<std::int64_t>(paquet_video::kDatagrammeMax);
  // Gives up at once when the whole burst, at full datagram size, would end after the image
  // expires: 12000 bytes at 1000000 bytes per second take 12000 µs. An image already expired
  // passes here and is counted fragment by fragment as kTropVieille.
  if (expiration >= maintenant && d.nature == kTelephone &&
      etaleur.origine() + (etaleur.octetsRafale() + g * max) * 1000000 / debit > expiration) {
    ajouter(c, cpt::kDemandeTardive);
    return std::nullopt;
  }

  std::uint64_t bitmapCopie = 0;
  std::int64_t limiteCopie = 0;
  bool limiteNotee = false;
  session::TrancheGardee copie;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::uint32_t n = premier + i;
    if (!((bitmap >> i) & 1) || n >= nombre) continue;
    // Leaves the loop rather than the function, so fragments already sent can still get their
    // second copy.
    if (m.arrete()) {
      ajouter(c, cpt::kInterrompues);
      break;
    }
    maintenant = m.maintenantUs();

    const std::int64_t limite =
        d.nature == kTelephone ? limiteTranche(d.heure, p.rttMs, dernierAvant) : d.limite;
    if (p.copies == 2 && !limiteNotee) {
      limiteCopie = limite;
      limiteNotee = true;
    }
    // The real length is not known yet, so the wait is estimated for the largest datagram. A
    // deadline already past also fails the test, since the wait is never negative.
    const std::int64_t attente = std::max<std::int64_t>(0, etaleur.echeance(max) - maintenant);
    if (limite - maintenant < attente) {
      ajouter(c, cpt::kHorsDelai);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(mutexReserve);
      session::ImageGardee* im = reserve.image(image);
      session::TrancheGardee* t = im ? reserve.tranche(*im, n) : nullptr;
      if (!t) {
        ajouter(c, cpt::kPlusGardee);
        continue;
      }
      if (maintenant - im->depot > kVieImageUs) {
        ajouter(c, cpt::kTropVieille);
        continue;
      }
      // Second copies do not use up resends. The count rises before sending, so a failed or
      // interrupted attempt still uses one.
      if (d.nature == kTelephone) {
        if (t->renvois >= kRenvoisMax) {
          ajouter(c, cpt::kDejaTroisFois);
          continue;
        }
        ++t->renvois;
      }
      // A copy of the fragment lets the wait and the send run without the lock.
      copie = *t;
    }
    if (!session::attendreJusqua(
            m, etaleur.echeance(static_cast<std::int64_t>(copie.longueur + paquet_video::kSurcout)))) {
      ajouter(c, cpt::kInterrompues);
      break;
    }
    paquet_video::Entete e;
    e.session = copie.session;
    e.image = copie.image;
    e.index = copie.index;
    e.drapeaux = copie.drapeaux;
    e.nombre = copie.nombre;
    e.marque = copie.marque;
    const session::Envoi r = m.envoyer(e, copie.charge.data(), copie.longueur);
    if (r.issue != session::Envoi::kParti) {
      ajouter(c, cpt::kEchecs);
      continue;
    }
    maintenant = m.maintenantUs();
    // The pacer is charged only for bytes that left, with the size reported by the send.
    etaleur.envoye(static_cast<std::int64_t>(r.octets), maintenant);
    ajouter(c, cpt::kOctetsRenvoyes, r.octets);
    if (d.nature == kCopie) {
      ajouter(c, cpt::kSecondesCopies);
    } else {
      {
        std::lock_guard<std::mutex> l(mutexReserve);
        // Becomes dernierAvant for the next request on this image.
        if (session::ImageGardee* im = reserve.image(image)) im->dernierRenvoi = maintenant;
      }
      ajouter(c, cpt::kRenvoyees);
      // Bits stay relative to premier, which the second copy reuses.
      if (p.copies == 2) bitmapCopie |= std::uint64_t{1} << i;
    }
  }

  // A second copy or a probe never produces another copy.
  if (d.nature != kTelephone || sonde || bitmapCopie == 0) return std::nullopt;
  Demande copieDemande;
  copieDemande.nack = {image, d.nack.premier, bitmapCopie};
  copieDemande.heure = d.heure;
  copieDemande.nature = kCopie;
  copieDemande.echeance = m.maintenantUs() + kDelaiCopieUs;
  copieDemande.limite = limiteCopie;
  return copieDemande;
}

}  // namespace reemission

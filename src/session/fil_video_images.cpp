/*
 * Turns what the phone and the encoder report into rebuilds, key-frame requests, repairs or
 * refresh copies. The functions run once per iteration on the video thread; those returning true
 * for a rebuild have already recorded its reason. Requests from other threads are taken with an
 * atomic exchange, so each is consumed once and one that arrives later waits for the next
 * iteration.
 */
#include "session/fil_video_images.h"

#include <algorithm>

#include "agent/journal_agent.h"
#include "session/fil_video_capture.h"

namespace fil_video {

bool imageTropGrossePourLeTelephone(Etat& b) {
  if (!b.emetteur_.cleRefuseeRompu()) return false;
  b.emetteur_.effacerCleRefuseeRompu();
  std::int32_t cible = 0;
  // The first height strictly below the current one is taken: 1080 gives 720. At 480 or less there
  // is none, and no reopening follows.
  for (std::int32_t h : {1440, 1080, 720, 480})
    if (h < b.hauteurOuverte_) {
      cible = h;
      break;
    }
  bool reouvrir = false;
  if (cible > 0) {
    Verrou l(b.s_.regulation.verrou());
    // The cap can only go down here, so a refusal that would not lower it does not reopen the
    // encoder again.
    if (cible < b.s_.regulation.plafondTropGrand()) {
      b.s_.regulation.definirPlafondTropGrand(cible);
      reouvrir = true;
    }
  }
  if (!reouvrir) return false;
  const char* comment = b.politique_.allegement == images_cles::Allegement::allegee
                            ? "meme allegee"
                        : b.politique_.allegement == images_cles::Allegement::refusee
                            ? "au budget entier (allegement refuse)"
                            : "au budget entier borne par le plafond par image";
  b.reconstruire(true,
                 texte("image cle trop grosse pour le telephone en %d lignes, %s",
                        b.hauteurOuverte_, comment),
                 RaisonImageCle::imageTropGrosse);
  return true;
}

bool ordreNonHonore(Etat& b) {
  if (!b.politique_.reouvrir) return false;
  b.politique_.reouvrir = false;
  // The pending request's reason is kept for the new encoder, so the cause of the key frame
  // survives the reopening.
  const RaisonImageCle r = b.politique_.demandes.enAttente ? b.politique_.demandes.raison
                                                           : RaisonImageCle::nouvelEncodeur;
  b.reconstruire(true,
                 texte("image cle non honoree par l'encodeur (%s)",
                        images_cles::texteRaison(static_cast<std::uint8_t>(r))),
                 r);
  return true;
}

Confirmation confirmer(Etat& b, std::int64_t maintenant) {
  const bool confirme =
      static_cast<std::int32_t>(b.s_.derniereImageVue.load() - b.premiereImage_) >= 0 &&
      b.s_.derniereImageVue.load() != 0;
  if (confirme && !b.confirmeUneFois_) {
    b.confirmeUneFois_ = true;
    agentLog("session: telephone confirme %lld ms apres l'ouverture de l'encodeur (premiere "
             "image %u)",
             static_cast<ll>(maintenant - b.ouvertureMs_), b.premiereImage_);
  }
  // Both tests compare with the previous iteration's value, so confirme_ may be updated only after
  // them.
  if (b.confirme_ && !confirme) b.c_.confirmationsPerdues += 1;
  if (confirme && !b.confirme_) b.politique_.telephoneConfirme();
  b.confirme_ = confirme;
  Confirmation c;
  c.confirme = confirme;
  if (!confirme && b.politique_.telephone.depuisMs >= 0) {
    // A start later than `maintenant` yields zero rather than a negative duration.
    const std::int64_t depuis = std::min(b.politique_.telephone.depuisMs, maintenant);
    c.nonConfirmeMs = maintenant - depuis;
  }
  return c;
}

std::uint16_t suivreAllerRetour(Etat& b) {
  const std::uint16_t rtt = b.s_.allerRetour.load();
  b.politique_.demandes.fenetre = images_cles::Politique::attenteConfirmation(rtt);
  b.politique_.attenteReparationMs = images_cles::Politique::attenteReparation(rtt);
  b.emetteur_.definirAllerRetour(rtt);
  return rtt;
}

bool demandeDEcran(Etat& b, bool confirme, std::uint16_t rtt, std::int64_t maintenant) {
  const std::int32_t ecran = b.s_.ecranDemande.exchange(-1);
  // -1 means no request. Asking for another screen rebuilds; asking for the one already captured
  // only requests a key frame, below.
  if (ecran >= 0 && ecran != b.ecranCapture_) {
    b.ecranDemande_ = ecran;
    b.reconstruire(false, "changement d'ecran", RaisonImageCle::nouvelEncodeur);
    return true;
  }
  if (!confirme) b.politique_.telephoneNonConfirme(maintenant, rtt);
  if (ecran >= 0) b.politique_.demander(RaisonImageCle::ecranRedemande, maintenant);
  return false;
}

void suivrePertes(Etat& b, std::uint16_t rtt, std::int64_t maintenant) {
  if (const std::uint64_t p = b.s_.pertesSignalees.exchange(0))
    b.politique_.pertes(p, b.s_.pertesSignaleesUs.load(), rtt, maintenant, b.us());
  b.politique_.choisirReparation(maintenant, b.us());
  // A repair by key frame is left out, being already followed through the pending requests.
  // capturer reads this flag to skip pacing.
  b.reprise_ = b.politique_.reparation.enCours &&
               b.politique_.reparation.genre != images_cles::GenreReprise::imageCle;
}

void rafraichir(Etat& b) {
  if (const std::int32_t n = b.s_.demandesRafraichissement.exchange(0); n > 0) {
    b.c_.demandesRafraichir += static_cast<std::uint32_t>(n);
    b.rafraichirEnAttente_ = true;
  }
  // A pending key frame will serve the refresh when it is submitted, so no copy is made.
  if (!b.rafraichirEnAttente_ || b.politique_.demandes.enAttente) return;
  const std::int64_t maintenant = b.ms();
  // Copies stay at least 100 ms apart; the request remains pending meanwhile. A clock reading
  // earlier than the last copy does not block it.
  if (b.copieFaite_ && maintenant >= b.derniereCopieMs_ && maintenant - b.derniereCopieMs_ < 100) return;
  if (b.encodeur_->imagePreparee()) {
    b.cadenceur_.acquise(b.us(), b.ips_);
    etape(b, nullptr, true);
  } else {
    // With nothing prepared, the whole screen is asked for again and the refresh stays pending
    // until an image is submitted.
    ecranEntier(b);
  }
}

bool ecranEntier(Etat& b) {
  if (b.encodeur_->imagePreparee()) return true;
  if (b.capture_->frameHeld || !b.capture_->imageDepuisOuverture) return false;
  const std::int64_t maintenant = b.ms();
  // At most one attempt per second, counted even if it fails.
  if (b.repriseFaite_ && maintenant >= b.derniereRepriseMs_ && maintenant - b.derniereRepriseMs_ < 1000)
    return false;
  b.repriseFaite_ = true;
  b.derniereRepriseMs_ = maintenant;
  if (b.capture_->reprendreEcranEntier()) b.c_.ecranEntierRepris += 1;
  // False even after a successful attempt: true promises an image ready to encode now, and callers
  // try again on a later pass.
  return false;
}

}  // namespace fil_video

/*
 * Fills one capture slot per call: waits for the slot, acquires a frame and submits it through
 * etape, or uses an empty slot to drain the encoder and resend or refine the prepared image. A
 * lost capture ends the configuration instead. Each submission feeds its cost to the rate
 * controller, under the controller's lock, and its duration decides whether the next frame is
 * given back early. Any image submitted also clears a pending refresh.
 */
#include "session/fil_video_capture.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "agent/journal_agent.h"
#include "session/fil_video_images.h"

namespace fil_video {

void attendreUs(Etat& b, std::int64_t attente) {
  if (attente <= 0) return;
  const std::int64_t avant = b.us();
  if (b.s_.entourage().dormir)
    b.s_.entourage().dormir(std::chrono::microseconds(attente));
  else if (!b.minuterie_ || !b.minuterie_->attendre(attente))
    std::this_thread::sleep_for(std::chrono::microseconds(attente));
  b.c_.reveils += 1;
  // Records only the lateness of the wake-up: a wait of 2000 µs that took 2300 adds 300.
  b.c_.retardReveil.ajouter(static_cast<std::uint64_t>(std::max<std::int64_t>(b.us() - avant - attente, 0)));
}

Sortie capturer(Etat& b) {
  // A pending key frame or a repair under way is not held back for its slot.
  const bool rythme = !b.politique_.demandes.enAttente && !b.reprise_;
  if (rythme) {
    const auto creneau = b.cadenceur_.prochainCreneau(b.us(), b.ips_);
    if (creneau && *creneau > b.us()) {
      // The wait is cut at 100 ms and the slot computed again on the next call, so a stop, a pause
      // or a new request is noticed meanwhile.
      attendreUs(b, std::min<std::int64_t>(*creneau - b.us(), 100000));
      return Sortie::rien;
    }
  }
  const std::int64_t delai = boucle_video::attenteAcquisitionMs(b.ips_);
  const std::int64_t debut = b.us();
  video::Texture* t = b.capture_->acquire(static_cast<std::uint32_t>(delai));
  if (t) {
    const std::int64_t duree = std::max<std::int64_t>(b.us() - debut, 0);
    const bool apresLong = b.dernierEncodageUs_ > 20000;
    (apresLong ? b.c_.acquisitionsLongues : b.c_.acquisitionsCourtes)
        .ajouter(static_cast<std::uint64_t>(duree));
    // A frame obtained in under 1 ms was practically ready when asked for; the counts are split by
    // whether the previous encode exceeded 20 ms.
    if (duree < 1000) (apresLong ? b.c_.immediatesLongues : b.c_.immediatesCourtes) += 1;
    if (b.capture_->instantImageUs > 0) {
      const std::int64_t p = static_cast<std::int64_t>(b.capture_->instantImageUs);
      if (b.dernierePresentationUs_ > 0 && p > b.dernierePresentationUs_) {
        b.c_.presentations.ajouter(static_cast<std::uint64_t>(p - b.dernierePresentationUs_));
        const std::int64_t d = b.cadenceur_.periodeAffichage();
        // A gap is counted beyond one and a half display periods: with 16667 µs the limit is
        // 25000, so a step of 33333 counts and ordinary jitter does not.
        if (d > 0 && p - b.dernierePresentationUs_ > d + d / 2) b.c_.trous += 1;
      }
      b.dernierePresentationUs_ = p;
    }
    b.c_.trames += 1;
    b.c_.misesAJour += b.capture_->imagesAccumulees;
    if (b.capture_->imagesAccumulees > 1) b.c_.aPlusDUne += 1;
    b.c_.maxAccumulees =
        std::max<std::int32_t>(b.c_.maxAccumulees, static_cast<std::int32_t>(std::min<std::uint32_t>(b.capture_->imagesAccumulees, 1000)));
    {
      Verrou l(b.s_.regulation.verrou());
      b.s_.regulation.noterImage(static_cast<std::int64_t>(b.capture_->instantImageUs),
                               b.capture_->imagesAccumulees, b.cadenceur_.periodeAffichage(), b.us());
    }
    const images_cles::ClasseTrame classe = b.politique_.classer(
        b.capture_->rects.data(), b.capture_->rects.size(), b.capture_->sansNouvelleImage != 0, b.ms());
    if (classe == images_cles::ClasseTrame::changement) b.c_.tramesChangees += 1;
    if (rythme) {
      // The acquisition took time of its own, so the slot is asked for again and a frame that came
      // early is held until it is due.
      const auto creneau = b.cadenceur_.prochainCreneau(b.us(), b.ips_);
      if (creneau && *creneau > b.us()) attendreUs(b, *creneau - b.us());
    }
    b.cadenceur_.acquise(b.us(), b.ips_);
    // Excludes the wait for the slot just above: this is when the frame was obtained, not when it
    // was submitted.
    b.instants_.acquis = debut + duree;
    etape(b, t, false);
    return Sortie::rien;
  }
  if (b.capture_->aReconstruire()) {
    const std::string raison =
        texte("capture %s (0x%08lX)", DxgiCapture::nomIssue(b.capture_->issue),
               static_cast<unsigned long>(static_cast<std::uint32_t>(b.capture_->derniereErreur)));
    std::vector<DisplayInfo> liste = enumerateDisplays();
    // The new list is adopted only if each display keeps its position, id, adapter and output;
    // otherwise positions in the session's list would change meaning.
    bool memeForme = liste.size() == b.s_.affichages.size();
    for (std::size_t i = 0; memeForme && i < liste.size(); ++i)
      memeForme = liste[i].id == b.s_.affichages[i].id &&
                  liste[i].adapterIndex == b.s_.affichages[i].adapterIndex &&
                  liste[i].outputIndex == b.s_.affichages[i].outputIndex;
    if (memeForme) {
      b.s_.affichages = liste;
      b.s_.publierEcrans(ecransDe(b.s_.affichages));
    } else if (!liste.empty()) {
      agentLog("session: %zu ecran(s) au lieu de %zu — la session garde la liste de son ouverture",
               liste.size(), b.s_.affichages.size());
    }
    b.perteCapture_ = true;
    b.reconstruire(false, raison, RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  {
    Verrou l(b.s_.regulation.verrou());
    b.s_.regulation.noterCreneauVide(debut, delai * 1000);
  }
  b.c_.expirees += 1;
  // Read before the drain below, which may finish the work and hide that the slot expired while
  // the encoder was busy.
  const agent::AttenteTravail travail = b.encodeur_->travailEnAttente();
  if (travail.enAttente) b.c_.expireesSousTravail += 1;
  b.encodeur_->recupererSorties(b.rappel_);
  b.sortie_->suivre(false, false);
  // On a still screen no new frame arrives, so a pending key frame or repair is served from the
  // prepared image; ecranEntier is called only in that case.
  if ((b.politique_.demandes.enAttente || b.reprise_) && ecranEntier(b)) {
    b.cadenceur_.acquise(b.us(), b.ips_);
    etape(b, nullptr, false);
  } else if (b.confirme_) {
    bool peine = false;
    {
      Verrou l(b.s_.regulation.verrou());
      peine = b.s_.regulation.enDifficulte();
    }
    if (b.politique_.raffinementPossible(b.confirme_, peine, b.ms()) && b.encodeur_->imagePreparee()) {
      const std::int64_t a = b.us();
      const agent::Empreinte e = b.encodeur_->empreinteDeLaDerniere();
      // The second argument is the time spent computing the fingerprint, which the policy receives
      // along with its value.
      if (b.politique_.empreinteARaffiner(e, b.us() - a, b.ms())) {
        // The steps are passed as callbacks: one sets the encoder to 5/2 of the target (5000 kbps
        // gives 12500), another puts the target back, and the last counts a submitted image as a
        // served refresh.
        images_cles::raffiner(
            b.politique_, b.ms(), [&b] { return b.encodeur_->reconfigurer(b.ips_, b.kbps_ * 5 / 2); },
            [&b] { return b.politique_.demander(RaisonImageCle::raffinement, b.ms()); },
            [&b] { b.cadenceur_.acquise(b.us(), b.ips_); },
            [&b] {
              b.plafond_.noterPlafond(b.encodeur_->plafond().valeur);
              return b.encodeur_->encoder(nullptr, b.rappel_, {});
            },
            [&b] { return b.encodeur_->reconfigurer(b.ips_, b.kbps_); },
            [&b](bool soumis) {
              b.sortie_->suivre(soumis, true);
              if (soumis) servirRafraichissement(b, false);
            });
      }
    }
  }
  return Sortie::rien;
}

void etape(Etat& b, video::Texture* texture, bool copie) {
  if (b.politique_.reouvrir) {
    // The encoder is told of the captured frame it will not receive; a repeated image has none to
    // report.
    if (texture) b.encodeur_->trameRefusee();
    return;
  }
  // Paired with restaurerApresAllegement below, which runs even when the encode fails; a return
  // added between the two would skip it.
  b.politique_.alleger(b.ips_, b.kbps_, b.plafond_.bloqueAllegement());
  b.plafond_.noterPlafond(b.encodeur_->plafond().valeur);
  const std::uint64_t attenteAvant = b.emetteur_.compteursVideo()[session::compteur::kTempsAttente];
  const std::int64_t debut = b.us();
  b.instants_.soumis = debut;
  if (!texture) b.instants_.acquis = debut;
  bool ok = false;
  if (texture) {
    video::Texture* image = b.rescaler_.configure() ? b.rescaler_.convertir(texture) : texture;
    bool rendue = false;
    agent::SurRemise remise;
    if (boucle_video::rendreTot(b.dernierEncodageUs_, b.cadenceur_.periodeAffichage(), b.ips_))
      remise = [&b, &rendue] {
        if (rendue) return;
        rendue = true;
        b.capture_->rendreTrame();
        b.c_.rendusTot += 1;
      };
    ok = b.encodeur_->encoder(image, b.rappel_, remise);
    // A chain that copied the frame on the processor never asks to give it
    // back: the duplication may accumulate again as soon as the copy is made.
    if (!rendue && b.encodeur_->chaine() == agent::ChaineEncodage::logiciel && b.capture_->frameHeld) {
      b.capture_->rendreTrame();
      b.c_.rendusApresEncodage += 1;
    }
  } else {
    ok = b.encodeur_->encoder(nullptr, b.rappel_, {});
  }
  b.politique_.restaurerApresAllegement(b.ips_, b.kbps_);
  const std::int64_t duree = b.us() - debut;
  const std::uint64_t attente =
      b.emetteur_.compteursVideo()[session::compteur::kTempsAttente] - attenteAvant;
  // Time spent waiting in the sender is not encoder load: 18000 µs with 11000 of waiting reports
  // 7000. The counters below keep the whole duration.
  const std::int64_t charge = std::max<std::int64_t>(duree - static_cast<std::int64_t>(attente), 0);
  {
    Verrou l(b.s_.regulation.verrou());
    b.s_.regulation.noterSoumission(charge, ok, texture != nullptr);
  }
  b.c_.encodageUs += static_cast<std::uint64_t>(std::max<std::int64_t>(duree, 0));
  b.dernierEncodageUs_ = duree;
  b.sortie_->suivre(ok, false);
  if (ok) servirRafraichissement(b, copie);
}

void servirRafraichissement(Etat& b, bool copie) {
  if (copie) {
    b.c_.copies += 1;
    // Only a copy starts the spacing that rafraichir applies between copies.
    b.copieFaite_ = true;
    b.derniereCopieMs_ = b.ms();
  } else if (b.rafraichirEnAttente_) {
    b.c_.servisParAutre += 1;
  }
  b.rafraichirEnAttente_ = false;
}

}  // namespace fil_video

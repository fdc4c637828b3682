/*
 * Runs a session's video from setup to release on one thread. tourner opens a configuration,
 * cycles on it and closes it, until the session stops or no screen is left; each iteration first
 * looks for reasons to rebuild, then applies the controller's decisions, handles key frames and
 * losses, and captures last. A Sortie value carries the outcome up: anything but `rien` ends the
 * cycle, and the reason for a rebuild has by then been recorded in the shared Etat.
 */
#include "session/fil_video.h"

#include <exception>

#include "agent/bureau_entree.h"
#include "agent/journal_agent.h"
#include "session/fil_video_capture.h"
#include "session/fil_video_etat.h"
#include "session/fil_video_images.h"
#include "session/fil_video_ouverture.h"
#include "session/fil_video_rapports.h"
#include "session/fil_video_regulation.h"

namespace fil_video {
namespace {

// The phone's pause: naps while it lasts, a rebuild when it ends.
bool enPause(Etat& b, std::int64_t maintenant, Sortie& sortie) {
  if (b.s_.pauseTelephone.load()) {
    if (b.debutPauseMs_ < 0) b.debutPauseMs_ = maintenant;
    b.dormir(std::chrono::milliseconds(50));
    sortie = b.s_.actif.load() ? Sortie::rien : Sortie::fin;
    return true;
  }
  if (b.debutPauseMs_ < 0) return false;
  // The pause is taken out of the statistics period by moving its start: a pause from 1000 to 4000
  // ms shifts it by 3000, so rates are not diluted by idle time.
  b.debutPeriodeMs_ += b.ms() - b.debutPauseMs_;
  b.temps_.reprendreApresPause(b.ms());
  b.debutPauseMs_ = -1;
  b.reconstruire(false, "image reprise apres une pause", RaisonImageCle::nouvelEncodeur);
  sortie = Sortie::reconstruire;
  return true;
}

bool bureauChange(Etat& b) {
  if (!agent::suivreBureauEntree()) return false;
  b.reconstruire(false, texte("bureau change (%s)", agent::bureauCourant()),
                 RaisonImageCle::nouvelEncodeur);
  return true;
}

Sortie iteration(Etat& b) {
  const std::int64_t maintenant = b.ms();
  // The time since the last iteration ran at the values in force before this
  // iteration's decisions.
  const std::int32_t kbpsAvant = b.kbps_, ipsAvant = b.ips_;
  Sortie pause = Sortie::rien;
  if (enPause(b, maintenant, pause)) return pause;
  // Evaluation stops at the first check that asks for a rebuild, so a later one cannot overwrite
  // the reason it recorded.
  if (bureauChange(b) || imageTropGrossePourLeTelephone(b) || ordreNonHonore(b) ||
      retourAUneMeilleureChaine(b, maintenant))
    return Sortie::reconstruire;
  // Read once and stored in changements_ at the end: a change arriving in between still differs at
  // the next iteration.
  const std::int32_t changements = b.s_.changementsDestination.load();
  suivreChemin(b, changements);
  const Confirmation c = confirmer(b, maintenant);
  const std::uint16_t rtt = suivreAllerRetour(b);
  const bool annonce = annonceAReouvrir(b);
  suivreRetenueDeLaChaine(b, maintenant);
  const ResultatTour t = tourDeRegulation(b, c.nonConfirmeMs, maintenant);
  if (const Sortie a = appliquer(b, t, annonce, b.finRetenue_); a != Sortie::rien) return a;
  prendreCles(b, true);
  if (demandeDEcran(b, c.confirme, rtt, maintenant)) return Sortie::reconstruire;
  suivrePertes(b, rtt, maintenant);
  rafraichir(b);
  compterIteration(b, kbpsAvant, ipsAvant);
  b.changements_ = changements;
  // An order to reopen given during this iteration skips the capture; ordreNonHonore turns it into
  // a rebuild at the next one.
  if (b.politique_.reouvrir) return Sortie::rien;
  if (const Sortie s = capturer(b); s != Sortie::rien) return s;
  return b.s_.actif.load() ? Sortie::rien : Sortie::fin;
}

void cycle(Etat& b) {
  while (iteration(b) == Sortie::rien && b.s_.actif.load()) {
  }
}

void fin(Etat& b) {
  b.rescaler_.liberer();
  finConfiguration(b);
  if (b.son_.joinable()) b.son_.join();
  rapportsDeFin(b);
  // The session must lose its pointer before the sender is closed, or another thread could still
  // reach it.
  b.oublierEmetteur();
  b.emetteur_.close();
  agentLog("emission video: fermee — %llu demande(s) de renvoi interrompue(s) par l'arret",
           static_cast<ull>(b.emetteur_.compteursVideo()[session::compteur::kInterrompues]));
  b.convertisseur_.reset();
  b.capture_.reset();
  b.releveur_.reset();
}

}  // namespace

void tourner(StreamSession& s) {
  Etat b(s);
  bool enPlace = false;
  try {
    enPlace = mettreEnPlace(b);
    // fin is skipped here unless the sound thread was started; the destructor of Etat still
    // withdraws the sender.
    if (!enPlace) return;
    while (s.actif.load() && !b.sansEcran_) {
      if (!ouvrirConfiguration(b)) continue;
      cycle(b);
      fermerConfiguration(b);
    }
  } catch (const std::exception& e) {
    s.arreterSurErreur("video", e.what());
  } catch (...) {
    s.arreterSurErreur("video", "erreur inconnue");
  }
  // After a failure too: the session is stopped by then, so the sound thread
  // ends, and everything is released as at a normal end.
  if (enPlace || b.son_.joinable()) fin(b);
}

}  // namespace fil_video

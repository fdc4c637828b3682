/*
 * Prepares the video thread once, then opens and closes one capture and encoder configuration per
 * outer pass. A pass takes the keys, waits for the phone's announcements, finds the display, then
 * opens the capture and, on its device, the encoder; a failed opening sleeps and returns false so
 * that the caller can try again. The regulation object supplies the wanted height and rate under
 * its lock and learns what was really opened. The inner-cycle checks compare later announcements,
 * holds and network path with what is recorded in b.
 */
#include "session/fil_video_ouverture.h"

#include <algorithm>

#include "agent/bureau_entree.h"
#include "agent/journal_agent.h"

namespace fil_video {

bool mettreEnPlace(Etat& b) {
  if (!b.emetteur_.init(b.s_.id, b.s_.ipRelai, b.s_.portVideo)) {
    agentLog("video sender init failed (relay %s:%u)", b.s_.ipRelai.c_str(),
             static_cast<unsigned>(b.s_.portVideo));
    return false;
  }
  agentLog("session %016llx video loop started (relay %s)", b.sid(), b.s_.ipRelai.c_str());
  {
    // Published only once init has succeeded, and under the lock that guards the pointer. It
    // points into b, so it is valid only while b lives.
    Verrou l(b.s_.mutexEmetteur);
    b.s_.emetteur = &b.emetteur_;
  }
  if (b.s_.entourage().corpsSon)
    b.son_ = std::thread([&b] { b.s_.entourage().corpsSon(b.s_, b.emetteur_); });
  b.releveur_ = std::make_unique<occupation_carte::Releveur>();
  {
    Verrou l(b.s_.regulation.verrou());
    b.kbps_ = b.s_.regulation.debit();
    b.ips_ = b.s_.regulation.cadence();
    // The session's creation counts as the last turn: the first one comes a
    // whole second of figures later.
    b.s_.regulation.definirDernierTourNs(
        std::chrono::duration_cast<std::chrono::nanoseconds>(b.s_.creation.time_since_epoch())
            .count());
  }
  b.temps_.demarrage60 = b.s_.regulation.demarrage();
  for (auto& borne : b.memoire_.bornes) borne = ouverture::Borne{};
  b.ecranDemande_ = b.s_.ecranInitial;
  b.sortie_ = std::make_unique<sortie_video::Sortie>(b.politique_, b.plafond_, b.depot_, b.h_);
  b.rappel_ = b.sortie_->rappel();
  b.debutPeriodeMs_ = b.ms();
  b.temps_.derniereMs = b.debutPeriodeMs_;
  b.temps_.demarre = true;
  b.emisAvant_ = b.emetteur_.compteursVideo();
  return true;
}

void prendreCles(Etat& b, bool enCours) {
  StreamSession::Cles cles;
  if (!b.s_.clesSiNouvelles(b.generationCles_, cles)) return;
  if (!b.emetteur_.arm(cles.envoi.data(), cles.reception.data(), cles.idLocal, cles.idPair,
                     cles.cleAcheminement.data()))
    return;
  // Kept from the first arming only: ouvrirConfiguration counts its two seconds from here, and
  // renewed keys must not restart that wait.
  if (!b.armeUneFois_) {
    b.armeUneFois_ = true;
    b.armementMs_ = b.ms();
  }
  agentLog("session %016llx: chiffrement arme — l'image et le son peuvent partir", b.sid());
  if (enCours) {
    b.politique_.demander(RaisonImageCle::clesRenouvelees, b.ms());
    agentLog("session %016llx: cles renouvelees — image cle reemise", b.sid());
  }
}

bool ouvrirConfiguration(Etat& b) {
  prendreCles(b, false);
  if (!b.emetteur_.armed()) {
    b.dormir(std::chrono::milliseconds(20));
    return false;
  }
  // The first opening waits for both announcements, or for 2000 ms after arming. Armed at 5000 ms
  // with only the formats announced, passes up to 6999 sleep 5 ms and return false; at 7000 the
  // opening goes ahead with what is known. Later passes skip this test.
  if (!b.premiereOuverture_) {
    const bool annonces = b.s_.formatsAnnonces.load() && b.s_.capaciteAnnoncee.load();
    const std::int64_t ecoule = b.ms() - b.armementMs_;
    if (!annonces && ecoule < 2000) {
      b.dormir(std::chrono::milliseconds(5));
      return false;
    }
    b.premiereOuverture_ = true;
    agentLog("%s", boucle_video::lignePremiereOuverture(b.s_.id, ecoule, b.s_.formatsAnnonces.load(),
                                                        b.s_.capaciteAnnoncee.load())
                       .c_str());
  }
  const bool bureauChange = agent::suivreBureauEntree();

  const DisplayInfo* trouve = boucle_video::trouverAffichage(b.s_.affichages, b.ecranDemande_);
  if (!trouve) {
    // Without a display the phone would wait on a live session forever: the
    // reason is logged once and the holder's watchdog closes the session.
    agentLog("%s", boucle_video::ligneEcranAbsent(b.s_.id, b.ecranDemande_, b.s_.affichages.size()).c_str());
    b.s_.sansImage = true;
    b.sansEcran_ = true;
    return false;
  }
  const DisplayInfo d = *trouve;
  if (d.width >= 2 && d.height >= 2) {
    Verrou l(b.s_.regulation.verrou());
    b.s_.regulation.definirAffichage(d.width, d.height);
    b.s_.regulation.definirHauteur(b.s_.regulation.hauteurVoulue());
  }
  // The capture survives only when the reopening concerned the encoder alone, suivreBureauEntree
  // reported no change, and a capture exists. The flag is cleared at once, so if this opening
  // fails the next pass rebuilds the capture as well.
  const bool garder = b.encodeurSeul_ && !bureauChange && b.capture_;
  b.encodeurSeul_ = false;
  return ouvrirCapture(b, d, garder) && ouvrirEncodeurSur(b, d);
}

void fermerConfiguration(Etat& b) {
  finConfiguration(b);
  // A capture lost 300 ms after opening costs a 250 ms sleep, one lost after 1200 ms none. Without
  // the sleep, a capture that keeps dropping would be rebuilt in a tight loop.
  if (b.perteCapture_ && b.ms() - b.ouvertureMs_ < 1000) b.dormir(std::chrono::milliseconds(250));
  b.perteCapture_ = false;
}

bool ouvrirCapture(Etat& b, const DisplayInfo& d, bool garder) {
  b.resultat_ = ouverture::Resultat{};
  b.resultat_.retenue.lignes = ouverture::kSansBorne;
  if (garder) return true;
  // Everything made on the old capture's device goes before the capture itself. This also drops
  // the converter that finConfiguration saved, which is therefore reused only when the capture is
  // kept.
  b.rescaler_.liberer();
  b.convertisseur_.reset();
  b.encodeur_.reset();
  b.politique_.encodeur(nullptr);
  b.capture_.reset();
  b.capture_ = std::make_unique<DxgiCapture>();
  b.affichage_ = d;
  b.ecranCapture_ = d.id;
  b.dernierePresentationUs_ = 0;
  const std::int64_t debut = b.us();
  const bool ok = b.capture_->init(d);
  if (b.politique_.rapport.ouvert) b.politique_.rapport.captureUs += b.us() - debut;
  {
    Verrou l(b.s_.regulation.verrou());
    b.s_.regulation.captureReconstruite();
  }
  if (ok) return true;
  b.echecs_ += 1;
  // Retries come every second, so a failure is logged only when it is the first, when its error
  // code changes, or when the previous failure came from the encoder.
  if (b.echecs_ == 1 || b.capture_->derniereErreur != b.hrLogue_ || !b.dernierEchecCapture_)
    agentLog("session: ouverture impossible (ecran %d, %dx%d) — %s (0x%08lX), nouvel essai "
             "chaque seconde",
             d.id, d.width, d.height, "capture",
             static_cast<unsigned long>(static_cast<std::uint32_t>(b.capture_->derniereErreur)));
  b.hrLogue_ = b.capture_->derniereErreur;
  b.dernierEchecCapture_ = true;
  b.capture_.reset();
  b.dormir(std::chrono::seconds(1));
  return false;
}

// Answers for the candidate chain c, not for the chain in place, since it is asked while the
// opening is still choosing. It takes the regulation lock itself, which is why ouvrirEncodeurSur
// calls the opener without holding it.
ouverture::Rythme cadence(Etat& b, agent::ChaineEncodage c, ouverture::Retenue r) {
  Verrou l(b.s_.regulation.verrou());
  return boucle_video::choisirCadence(
      boucle_video::etatCadence(b.s_.regulation, c == agent::ChaineEncodage::logiciel), r);
}

bool ouvrirEncodeurSur(Etat& b, const DisplayInfo& d) {
  // Cleared before the heights and formats are read: an announcement arriving during the opening
  // sets it again and annonceAReouvrir sees it. Cleared afterwards, that announcement would be
  // lost.
  b.s_.annonceChangee.exchange(false);
  const video::Rationnel f = b.capture_->refreshRate;
  {
    // Thousandths of a hertz, 0 when either term is 0: 60000/1001 gives 59940.
    const std::int64_t mhz =
        f.Numerator && f.Denominator ? std::int64_t{f.Numerator} * 1000 / f.Denominator : 0;
    Verrou l(b.s_.regulation.verrou());
    b.s_.regulation.definirRafraichissement(mhz);
  }
  if (!(f == b.rafraichissementLogue_)) {
    b.rafraichissementLogue_ = f;
    agentLog("session: ecran %d rafraichi a %u/%u Hz", d.id, f.Numerator, f.Denominator);
  }
  if (!b.prioriteLoguee_ || !(*b.prioriteLoguee_ == b.capture_->prioriteGpu)) {
    b.prioriteLoguee_ = b.capture_->prioriteGpu;
    priorite_gpu::journaliser(b.capture_->prioriteGpu);
  }

  ouverture::Voulues v;
  const std::int32_t materiel = b.s_.regulation.hauteurPourChaine(false);
  v.lignes = {materiel, materiel, b.s_.regulation.hauteurPourChaine(true)};
  b.formatsOuverts_ = b.s_.formatsApp.load();
  const ouverture::RythmeDe rythme = [&b](agent::ChaineEncodage c, ouverture::Retenue r) {
    return cadence(b, c, r);
  };
  const auto& ouvrir = b.s_.entourage().ouvrirEncodeur;
  const std::int64_t debut = b.us();
  auto ouvert = ouvrir ? ouvrir(b.capture_->device, b.capture_->adapterLuid, {d.width, d.height},
                                v, rythme, b.formatsOuverts_, b.memoire_, b.ms(), b.resultat_,
                                b.convertisseur_)
                       : agent::ouvrirEncodeur(b.capture_->device, b.capture_->adapterLuid,
                                               {d.width, d.height}, v, rythme, b.formatsOuverts_,
                                               b.memoire_, b.ms(), b.resultat_, b.convertisseur_);
  if (b.politique_.rapport.ouvert) b.politique_.rapport.encodeurUs += b.us() - debut;
  b.encodeur_.reset();
  b.encodeur_ = std::move(ouvert);
  b.politique_.encodeur(b.encodeur_.get());
  if (!b.encodeur_) {
    b.echecs_ += 1;
    if (b.echecs_ == 1 || b.dernierEchecCapture_)
      agentLog("session: ouverture impossible (ecran %d, %dx%d) — %s (0x%08lX), nouvel essai "
               "chaque seconde",
               d.id, d.width, d.height, "aucune chaine d'encodage", 0ul);
    // Marks the last failure as the encoder's, so that a capture failure on the next pass is
    // logged even though echecs_ is already above 1.
    b.hrLogue_ = 0;
    b.dernierEchecCapture_ = false;
    b.dormir(std::chrono::seconds(1));
    return false;
  }
  if (b.echecs_ > 0) {
    agentLog("session: ouverture reussie apres %u essai(s) en echec", b.echecs_);
    b.echecs_ = 0;
  }
  agentLog("session: chaine d'encodage %s en %s, %dx%d a %d im/s",
           agent::codeChaine(b.encodeur_->chaine()), agent::codeFormat(b.encodeur_->format()),
           b.resultat_.largeur, b.resultat_.hauteur, b.resultat_.rythme.imagesParSeconde);
  b.hauteurOuverte_ = b.resultat_.hauteur;
  {
    Verrou l(b.s_.regulation.verrou());
    b.s_.regulation.definirChaineLogicielle(b.encodeur_->chaine() == agent::ChaineEncodage::logiciel);
    b.s_.regulation.definirRetenueChaine(b.resultat_.retenue.lignes, b.resultat_.retenue.refusee);
    const std::int32_t voulue = b.s_.regulation.hauteurVoulue();
    b.s_.regulation.definirHauteur(voulue);
    if (voulue != b.hauteurOuverte_)
      agentLog("session: la regulation tient %d lignes, la chaine %s s'est ouverte en %d", voulue,
               agent::codeChaine(b.encodeur_->chaine()), b.hauteurOuverte_);
  }
  b.ips_ = b.resultat_.rythme.imagesParSeconde;
  b.kbps_ = b.resultat_.rythme.kbps;
  b.emetteur_.definirConsigne(b.kbps_, b.ips_);

  b.plafond_.ouvrir(b.encodeur_->plafond());
  // Microseconds per refresh, 0 when the rate is unknown: 60/1 gives 16666.
  const std::int64_t periode =
      f.Numerator && f.Denominator ? std::int64_t{f.Denominator} * 1000000 / f.Numerator : 0;
  b.cadenceur_.definirPeriodeAffichage(periode);
  if (b.encodeur_->reduitLaTrame())
    b.rescaler_.liberer();
  else
    b.rescaler_.init(b.capture_->device, d.width, d.height, b.resultat_.largeur, b.resultat_.hauteur);

  b.politique_.ouverture(b.capture_->adapterLuid, b.raisonCle_, b.ms());
  b.raisonCle_ = RaisonImageCle::nouvelEncodeur;
  b.premiereImage_ = b.emetteur_.prochaineImage();
  b.confirmeUneFois_ = false;
  b.confirme_ = false;
  b.ouvertureMs_ = b.ms();

  unsigned long erreur = 0;
  b.minuterie_ = port::creerMinuterieFine(&erreur);
  if (!b.minuterie_ && !b.minuterieDite_) {
    b.minuterieDite_ = true;
    agentLog("session: minuterie fine du creneau indisponible (%lu) — attente par l'horloge du "
             "systeme, au pas de son ordonnanceur",
             erreur);
  }
  return true;
}

void finConfiguration(Etat& b) {
  // The counters and the converter must be taken before the encoder is destroyed. Adding the
  // counters to encodeursFermes_ keeps the totals used by the reports from falling back when
  // another encoder starts its own count.
  if (b.encodeur_) {
    b.encodeursFermes_ += b.encodeur_->compteurs();
    b.convertisseur_ = b.encodeur_->cederPreparation();
  }
  b.minuterie_.reset();
  b.politique_.encodeur(nullptr);
  b.encodeur_.reset();
}
// Lower chain numbers are tried first, up to the one before the current. Each chain has two holds,
// at i * 2 for rates up to 30 and at i * 2 + 1 above: chain 2 at 60 images per second uses
// bornes[3]. Only a hold that existed and has run out starts a return, so a chain without a
// recorded hold is not tried here. The encoder must exist.
bool retourAUneMeilleureChaine(Etat& b, std::int64_t maintenant) {
  const auto courante = static_cast<std::int32_t>(b.encodeur_->chaine());
  const std::size_t classe = b.ips_ > 30 ? 1 : 0;
  for (std::int32_t c = 1; c < courante; ++c) {
    const std::size_t i = static_cast<std::size_t>(c - 1);
    if (b.memoire_.absente[i]) continue;
    const ouverture::Borne& borne = b.memoire_.bornes[i * 2 + classe];
    if (!(borne.duree > 0 && maintenant >= borne.jusqua)) continue;
    const ouverture::Borne& basse = b.memoire_.bornes[i * 2];
    // Above 30, an expired hold is not enough while the same chain is still refused outright (-1)
    // at the lower rates.
    if (classe == 1 && basse.duree > 0 && maintenant < basse.jusqua && basse.lignes == -1)
      continue;
    b.reconstruire(true,
                   texte("retour a la chaine %s",
                          agent::codeChaine(static_cast<agent::ChaineEncodage>(c))),
                   RaisonImageCle::nouvelEncodeur);
    return true;
  }
  return false;
}

void suivreChemin(Etat& b, std::int32_t changements) {
  if (changements == b.changements_) return;
  port::PriseUdp prise = port::kPriseUdpInvalide;
  bool directe = false;
  session::AdresseIpv4 vers;
  {
    // Socket, flag and address are copied under one lock so that they belong together; the sender
    // is then switched without holding it.
    Verrou l(b.s_.mutexReseau);
    directe = b.s_.destinationDirecte;
    vers = b.s_.destination;
    if (b.s_.socketCommandes) prise = b.s_.socketCommandes->descripteur();
  }
  if (prise != port::kPriseUdpInvalide && directe) {
    b.emetteur_.redirect(prise, vers);
    agentLog("session %016llx: video deroutee vers le chemin direct", b.sid());
  } else {
    b.emetteur_.restoreRelayRoute();
    agentLog("session %016llx: video revenue au relai", b.sid());
  }
}

bool annonceAReouvrir(Etat& b) {
  if (!b.s_.annonceChangee.exchange(false)) return false;
  std::int32_t voulue = 0;
  {
    Verrou l(b.s_.regulation.verrou());
    voulue = b.s_.regulation.hauteurVoulue();
  }
  // Counts the formats the current chain can use: 2 only for a non-software chain when the bit of
  // value 2 is set. Going from formats 1 to 3 reopens a hardware chain (2 against 1) but not the
  // software one (1 against 1).
  auto offerts = [&b](std::uint8_t formats) {
    const auto c = b.encodeur_->chaine();
    if (c == agent::ChaineEncodage::aucune) return 0;
    return c != agent::ChaineEncodage::logiciel && (formats & 2) ? 2 : 1;
  };
  return voulue != b.hauteurOuverte_ ||
         offerts(b.s_.formatsApp.load()) != offerts(b.formatsOuverts_);
}

void suivreRetenueDeLaChaine(Etat& b, std::int64_t maintenant) {
  const std::size_t i = static_cast<std::size_t>(b.encodeur_->chaine()) - 1;
  std::int32_t lignes = ouverture::kSansBorne;
  bool refusee = false;
  if (i < 3) {
    auto actif = [&](const ouverture::Borne& borne) {
      return borne.duree > 0 && maintenant < borne.jusqua;
    };
    const ouverture::Borne& b0 = b.memoire_.bornes[i * 2];
    const ouverture::Borne& b1 = b.memoire_.bornes[i * 2 + 1];
    const bool haute = b.ips_ > 30;
    const ouverture::Borne& courante = haute ? b1 : b0;
    if (actif(courante)) lignes = courante.lignes;
    // Above 30 the low-rate hold applies too: 1080 and 720 lines give 720. An outright refusal,
    // -1, would win that minimum, so it is turned back into no bound and is carried by refusee
    // alone.
    if (haute && actif(b0)) lignes = std::min(lignes, b0.lignes);
    refusee = (actif(b0) && b0.lignes == -1) || (actif(b1) && b1.lignes == -1);
    if (lignes < 0) lignes = ouverture::kSansBorne;
  }
  Verrou l(b.s_.regulation.verrou());
  // Holds run out by the clock alone, so the comparison on each call is what notices their end.
  if (lignes != b.s_.regulation.plafondChaine() || refusee != b.s_.regulation.chaineRefusee()) {
    b.s_.regulation.definirRetenueChaine(lignes, refusee);
    b.finRetenue_ = "fin de la retenue d'un refus de la chaine";
  }
}

}  // namespace fil_video

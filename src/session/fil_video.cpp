#include "session/fil_video.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/bureau_entree.h"
#include "agent/displays.h"
#include "agent/journal_agent.h"
#include "port/minuterie.h"
#include "session/boucle_video.h"
#include "session/cadencement.h"
#include "session/images_cles.h"
#include "session/marches.h"
#include "session/mesures_video.h"
#include "session/palier_pc.h"
#include "session/presence_telephone.h"
#include "session/rapports_video.h"
#include "session/rate_controller.h"
#include "session/session.h"
#include "session/sortie_video.h"
#include "session/video_sender.h"
#include "video/capture_dxgi.h"
#include "video/occupation_carte.h"
#include "video/ouverture_encodeur.h"
#include "video/rescaler_gpu.h"

namespace fil_video {
namespace {

using Verrou = std::lock_guard<std::mutex>;
using ull = unsigned long long;
using ll = long long;

std::string format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string format(const char* fmt, ...) {
  char t[1024];
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(t, sizeof t, fmt, a);
  va_end(a);
  return t;
}

// Appends to a long line without ever writing past its end.
struct Ligne {
  std::string t;
  void operator()(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
  {
    char b[4096];
    va_list a;
    va_start(a, fmt);
    std::vsnprintf(b, sizeof b, fmt, a);
    va_end(a);
    t += b;
  }
};

const char* texteRegle(std::uint8_t r) {
  static const char* const kNoms[] = {"aucune",
                                      "perte apres reparation",
                                      "latence au-dessus du minimum",
                                      "images de reprise non recues",
                                      "lien sain",
                                      "le PC ne tient pas",
                                      "le telephone ne tient pas"};
  return r < std::size(kNoms) ? kNoms[r] : "?";
}

std::string borneCourte(std::int32_t b) { return b >= 100000 ? "aucune" : std::to_string(b); }
std::string borneLignes(std::int32_t b) {
  return b >= 100000 ? "aucune" : std::to_string(b) + " lignes";
}
// value x 100 over base, rounded to the nearest whole.
ll pourcent(ll v, ll base) { return base > 0 ? (v * 100 + base / 2) / base : 0; }

// The GPU engines as the statistics line (court: the struggle line) shows them.
std::string texteMoteurs(const mesures_video::Occupation& o, bool court) {
  if (!o.valide) {
    if (court) return "non releves";
    if (o.statut == 0) return "pas encore releves";
    return format("non releves (0x%08lx)", static_cast<unsigned long>(static_cast<std::uint32_t>(o.statut)));
  }
  static const char* const kMoteurs[] = {"3D", "encodage video", "traitement video", "copie",
                                         "autres"};
  std::string t = court ? std::string()
                        : format("releve en %lld ms, %u instance(s), %u illisible(s) :",
                                 static_cast<ll>(o.dureeUs / 1000), o.instances, o.ignorees);
  for (std::size_t i = 0; i < std::size(kMoteurs) && i < o.pourcent.size(); ++i)
    t += format("%s%s%s %d %% (Orvane %d.%d %%)", i ? (court ? ", " : ",") : "",
                court || i == 0 ? "" : " ", kMoteurs[i], o.pourcent[i],
                o.pourMilleProcessus[i] / 10, o.pourMilleProcessus[i] % 10);
  return t;
}

// The policy's view of the sender and the controller.
class Environnement final : public images_cles::Environnement {
 public:
  Environnement(VideoSender& v, RateController& rc, port::Horloge& h) : v_(v), rc_(rc), h_(h) {}
  bool fluxRompu() override { return v_.fluxRompu(); }
  std::int64_t plafondDepart() override { return v_.plafondCle(); }
  std::int32_t debitKbps() override {
    Verrou l(rc_.verrou());
    return rc_.debit();
  }
  std::int64_t dernierRenvoiMs(std::uint32_t image) override {
    const std::int64_t us = v_.dernierRenvoiUs(image);
    if (us <= 0) return -1;
    // The sender stamps on the steady clock; the policy runs on the session's.
    const std::int64_t ecart = VideoSender::maintenantUs() - us;
    const std::int64_t ici =
        std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
            .count();
    return (ici - ecart) / 1000;
  }
  std::int64_t cleNonRemise(std::int64_t debit) override { return v_.cleNonRemise(debit); }

 private:
  VideoSender& v_;
  RateController& rc_;
  port::Horloge& h_;
};

// The output callback's view of the sender and the loop.
class Depot final : public sortie_video::Depot {
 public:
  // When the frame being encoded was acquired and submitted, µs.
  struct Instants {
    std::int64_t acquis = 0;
    std::int64_t soumis = 0;
  };
  Depot(VideoSender& v, RateController& rc, const bool& confirme, const std::int32_t& hauteur,
        const Instants& instants, const session::Entourage& e, port::Horloge& h)
      : v_(v), rc_(rc), confirme_(confirme), hauteur_(hauteur), instants_(instants), e_(e), h_(h) {}
  std::uint32_t deposerImage(const std::uint8_t* o, std::size_t n, bool hevc, bool cle,
                             std::uint32_t marque, bool retenue) override {
    if (!e_.imageRemise) return v_.deposerImage(o, n, hevc, cle, marque, retenue);
    const std::int64_t remis =
        std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
            .count();
    const std::uint32_t k = v_.deposerImage(o, n, hevc, cle, marque, retenue);
    if (k > 0) e_.imageRemise(k, instants_.acquis, instants_.soumis, remis);
    return k;
  }
  bool refuseeTropGrosse() override {
    return v_.raisonRefus() == session::RaisonRefus::kTropGrande;
  }
  seau_jetons::Bilan bilan() override {
    const VideoSender::BilanEmission b = v_.bilanAppelant();
    seau_jetons::Bilan r;
    r.datagrammes = static_cast<std::uint32_t>(std::max(b.datagrammes, 0));
    r.octets = b.octets;
    r.abandonnes = static_cast<std::uint32_t>(std::max(b.echecs, 0));
    r.etalementUs = b.duree;
    r.debit = b.debit;
    return r;
  }
  std::int64_t debitDepart() override { return v_.bilanAppelant().debit; }
  bool retenue() override {
    Verrou l(rc_.verrou());
    return sortie_video::imageRetenue(sortie_video::bornes(rc_));
  }
  bool telephoneConfirme() override { return confirme_; }
  std::int32_t hauteurOuverte() override { return hauteur_; }

 private:
  VideoSender& v_;
  RateController& rc_;
  const bool& confirme_;
  const std::int32_t& hauteur_;
  const Instants& instants_;
  const session::Entourage& e_;
  port::Horloge& h_;
};

// The loop's own counters for the statistics line (cumulative; the line
// prints the growth since the last report).
struct Compteurs {
  std::uint64_t rendusTot = 0;
  std::uint64_t rendusApresEncodage = 0;
  std::uint64_t ecranEntierRepris = 0;
  std::uint64_t trames = 0;
  std::uint64_t misesAJour = 0;
  std::uint64_t aPlusDUne = 0;
  std::uint64_t tramesChangees = 0;
  std::uint64_t expireesSousTravail = 0;
  std::uint64_t expirees = 0;
  std::uint64_t reveils = 0;
  mesures_video::Histogramme<100, 500> retardReveil;
  // Acquisitions after an encode of more than 20 ms, and after a shorter one.
  mesures_video::Histogramme<100, 500> acquisitionsLongues, acquisitionsCourtes;
  std::uint64_t immediatesLongues = 0, immediatesCourtes = 0;
  // Gaps between successive presentation times of one capture.
  mesures_video::Histogramme<100, 500> presentations;
  std::uint64_t trous = 0;
  std::uint64_t enRetard = 0, retardUs = 0, enAvance = 0, depassements = 0, depassementUs = 0;
  std::uint64_t encodageUs = 0;
  std::uint32_t confirmationsPerdues = 0;
  std::uint32_t demandesRafraichir = 0, copies = 0, servisParAutre = 0;
  std::int32_t maxAccumulees = 0;
  std::uint64_t reconfigurationsRefusees = 0;
};

enum class Sortie { rien, reconstruire, fin };

class Boucle {
 public:
  explicit Boucle(StreamSession& s)
      : s_(s),
        h_(s.horloge()),
        env_(emetteur_, s.regulation, s.horloge()),
        depot_(emetteur_, s.regulation, confirme_, hauteurOuverte_, instants_, s.entourage(),
               s.horloge()),
        politique_(env_, [](const std::string& l) { agentLog("%s", l.c_str()); }) {}

  void tourner();

 private:
  std::int64_t us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
        .count();
  }
  std::int64_t ms() const { return us() / 1000; }
  ull sid() const { return static_cast<ull>(s_.id); }
  // The thread's naps: cut short by the stop, or the caller's (tests).
  void dormir(std::chrono::microseconds d) {
    if (s_.entourage().dormir)
      s_.entourage().dormir(d);
    else
      s_.patienter(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

  bool miseEnPlace();
  void prendreCles(bool enCours);
  void passe();
  bool ouvrirCapture(const DisplayInfo& d, bool garder);
  bool ouvrirEncodeurSur(const DisplayInfo& d);
  void cycle();
  Sortie iteration();
  void finConfiguration();
  void reconstruire(bool encodeurSeul, const std::string& raison, RaisonImageCle cle);
  void etape(video::Texture* t, bool copie);
  bool ecranEntier();
  ouverture::Rythme cadence(agent::ChaineEncodage c, ouverture::Retenue r);
  ResultatTour tour();
  void exemplaires(const ResultatTour& t);
  Sortie appliquer(const ResultatTour& t, bool annonce, const char* finRetenue);
  void rafraichir();
  Sortie capturer();
  void attendreUs(std::int64_t attente);
  void rapports();
  void lignesPalier(const ResultatTour& t);
  void fin();
  std::int64_t secondesDePeine(std::int64_t maintenant) const {
    return peineDepuisMs_ >= 0 && maintenant >= peineDepuisMs_ ? (maintenant - peineDepuisMs_) / 1000 : 0;
  }

  StreamSession& s_;
  port::Horloge& h_;
  VideoSender emetteur_;
  Environnement env_;
  bool confirme_ = false;
  std::int32_t hauteurOuverte_ = 0;
  Depot::Instants instants_;
  Depot depot_;
  images_cles::Politique politique_;
  sortie_video::SuiviPlafond plafond_;
  std::unique_ptr<sortie_video::Sortie> sortie_;
  agent::SurSortie rappel_;

  std::thread son_;
  std::unique_ptr<occupation_carte::Releveur> releveur_;
  std::int32_t ecranDemande_ = 0;
  std::int32_t ecranCapture_ = -1;
  DisplayInfo affichage_{};
  std::unique_ptr<DxgiCapture> capture_;
  std::int64_t ouvertureCaptureMs_ = 0;
  std::unique_ptr<agent::EncodeurVideo> encodeur_;
  std::shared_ptr<agent::ConvertisseurNv12> convertisseur_;
  GpuRescaler rescaler_;
  ouverture::Memoire memoire_;
  ouverture::Resultat resultat_;
  std::uint8_t formatsOuverts_ = 0;
  std::int32_t ips_ = 30, kbps_ = 5000;
  std::uint32_t premiereImage_ = 1;
  bool confirmeUneFois_ = false;
  std::int64_t ouvertureMs_ = 0;
  std::int32_t copies_ = 1, stables_ = 0, calmes_ = 0;

  std::uint32_t generationCles_ = 0;
  bool armeUneFois_ = false;
  std::int64_t armementMs_ = 0;
  bool premiereOuverture_ = false;
  std::int32_t changements_ = 0;

  std::string raison_ = "session arretee";
  RaisonImageCle raisonCle_ = RaisonImageCle::nouvelEncodeur;
  bool encodeurSeul_ = false;
  boucle_video::LignesReconstruction lignes_;
  std::uint32_t echecs_ = 0;
  std::int32_t hrLogue_ = 0;
  bool dernierEchecCapture_ = false;
  video::Rationnel rafraichissementLogue_{0xFFFFFFFFu, 0xFFFFFFFFu};
  std::optional<priorite_gpu::Statut> prioriteLoguee_;
  bool perteCapture_ = false;
  bool sansEcran_ = false;
  std::int64_t dernierePresentationUs_ = 0;  // of the current capture
  std::int64_t peineDepuisMs_ = -1;  // when the controller found the PC struggling

  bool rafraichirEnAttente_ = false;
  bool copieFaite_ = false;
  std::int64_t derniereCopieMs_ = 0;
  bool repriseFaite_ = false;
  std::int64_t derniereRepriseMs_ = 0;

  cadencement::Cadenceur cadenceur_;
  std::unique_ptr<port::MinuterieFine> minuterie_;
  bool minuterieDite_ = false;
  std::int64_t dernierEncodageUs_ = 0;
  bool reprise_ = false;  // an invalidation or long-term repair under way
  const char* finRetenue_ = nullptr;

  // Statistics.
  rapports_video::Temps temps_;
  std::int64_t debutPeriodeMs_ = 0;
  std::int64_t debutPauseMs_ = -1;
  Compteurs c_;
  Compteurs cAvant_;
  VideoSender::CompteursEmission emisAvant_{};
  agent::CompteursEncodeur encodeursFermes_;
  agent::CompteursEncodeur encodeurAvant_;
  regulation::CumulsEncodeur cumulsAvant_;
  std::uint64_t tenuesAvant_[3] = {0, 0, 0};
  std::int32_t imagesPerduesAvant_ = 0;
  images_cles::Demandes demandesAvant_;
  images_cles::Reparation reparationAvant_;
  images_cles::Raffinements raffinementsAvant_;
  images_cles::Suivi<seau_jetons::Bilan> suiviAvant_;
  std::uint32_t reconfAvant_ = 0;
};

void Boucle::tourner() {
  if (!miseEnPlace()) return;
  while (s_.actif.load() && !sansEcran_) passe();
  fin();
}

bool Boucle::miseEnPlace() {
  if (!emetteur_.init(s_.id, s_.ipRelai, s_.portVideo)) {
    agentLog("video sender init failed (relay %s:%u)", s_.ipRelai.c_str(),
             static_cast<unsigned>(s_.portVideo));
    return false;
  }
  agentLog("session %016llx video loop started (relay %s)", sid(), s_.ipRelai.c_str());
  {
    Verrou l(s_.mutexEmetteur);
    s_.emetteur = &emetteur_;
  }
  if (s_.entourage().corpsSon)
    son_ = std::thread([this] { s_.entourage().corpsSon(s_, emetteur_); });
  releveur_ = std::make_unique<occupation_carte::Releveur>();
  {
    Verrou l(s_.regulation.verrou());
    kbps_ = s_.regulation.debit();
    ips_ = s_.regulation.cadence();
  }
  temps_.demarrage60 = s_.regulation.demarrage();
  for (auto& b : memoire_.bornes) b = ouverture::Borne{};
  ecranDemande_ = s_.ecranInitial;
  sortie_ = std::make_unique<sortie_video::Sortie>(politique_, plafond_, depot_, h_);
  rappel_ = sortie_->rappel();
  debutPeriodeMs_ = ms();
  temps_.derniereMs = debutPeriodeMs_;
  temps_.demarre = true;
  emisAvant_ = emetteur_.compteursVideo();
  return true;
}

void Boucle::prendreCles(bool enCours) {
  StreamSession::Cles cles;
  if (!s_.clesSiNouvelles(generationCles_, cles)) return;
  if (!emetteur_.arm(cles.envoi.data(), cles.reception.data(), cles.idLocal, cles.idPair,
                     cles.cleAcheminement.data()))
    return;
  if (!armeUneFois_) {
    armeUneFois_ = true;
    armementMs_ = ms();
  }
  agentLog("session %016llx: chiffrement arme — l'image et le son peuvent partir", sid());
  if (enCours) {
    politique_.demander(RaisonImageCle::clesRenouvelees, ms());
    agentLog("session %016llx: cles renouvelees — image cle reemise", sid());
  }
}

void Boucle::passe() {
  prendreCles(false);
  if (!emetteur_.armed()) {
    dormir(std::chrono::milliseconds(20));
    return;
  }
  if (!premiereOuverture_) {
    const bool annonces = s_.formatsAnnonces.load() && s_.capaciteAnnoncee.load();
    const std::int64_t ecoule = ms() - armementMs_;
    if (!annonces && ecoule < 2000) {
      dormir(std::chrono::milliseconds(5));
      return;
    }
    premiereOuverture_ = true;
    agentLog("%s", boucle_video::lignePremiereOuverture(s_.id, ecoule, s_.formatsAnnonces.load(),
                                                        s_.capaciteAnnoncee.load())
                       .c_str());
  }
  const bool bureauChange = agent::suivreBureauEntree();

  const DisplayInfo* trouve = boucle_video::trouverAffichage(s_.affichages, ecranDemande_);
  if (!trouve) {
    // Without a display the phone would wait on a live session forever: the
    // reason is logged once and the holder's watchdog closes the session.
    agentLog("%s", boucle_video::ligneEcranAbsent(s_.id, ecranDemande_, s_.affichages.size()).c_str());
    s_.sansImage = true;
    sansEcran_ = true;
    return;
  }
  const DisplayInfo d = *trouve;
  if (d.width >= 2 && d.height >= 2) {
    Verrou l(s_.regulation.verrou());
    s_.regulation.definirAffichage(d.width, d.height);
    s_.regulation.definirHauteur(s_.regulation.hauteurVoulue());
  }
  const bool garder = encodeurSeul_ && !bureauChange && capture_;
  encodeurSeul_ = false;
  if (!ouvrirCapture(d, garder)) return;
  if (!ouvrirEncodeurSur(d)) return;

  cycle();
  finConfiguration();
  if (perteCapture_ && ms() - ouvertureMs_ < 1000) dormir(std::chrono::milliseconds(250));
  perteCapture_ = false;
}

bool Boucle::ouvrirCapture(const DisplayInfo& d, bool garder) {
  resultat_ = ouverture::Resultat{};
  resultat_.retenue.lignes = ouverture::kSansBorne;
  if (garder) return true;
  rescaler_.liberer();
  convertisseur_.reset();
  encodeur_.reset();
  politique_.encodeur(nullptr);
  capture_.reset();
  capture_ = std::make_unique<DxgiCapture>();
  affichage_ = d;
  ecranCapture_ = d.id;
  dernierePresentationUs_ = 0;
  const bool ok = capture_->init(d);
  {
    Verrou l(s_.regulation.verrou());
    s_.regulation.captureReconstruite();
  }
  if (ok) return true;
  echecs_ += 1;
  if (echecs_ == 1 || capture_->derniereErreur != hrLogue_ || !dernierEchecCapture_)
    agentLog("session: ouverture impossible (ecran %d, %dx%d) — %s (0x%08lX), nouvel essai "
             "chaque seconde",
             d.id, d.width, d.height, "capture",
             static_cast<unsigned long>(static_cast<std::uint32_t>(capture_->derniereErreur)));
  hrLogue_ = capture_->derniereErreur;
  dernierEchecCapture_ = true;
  capture_.reset();
  dormir(std::chrono::seconds(1));
  return false;
}

ouverture::Rythme Boucle::cadence(agent::ChaineEncodage c, ouverture::Retenue r) {
  Verrou l(s_.regulation.verrou());
  return boucle_video::choisirCadence(
      boucle_video::etatCadence(s_.regulation, c == agent::ChaineEncodage::logiciel), r);
}

bool Boucle::ouvrirEncodeurSur(const DisplayInfo& d) {
  s_.annonceChangee.exchange(false);
  const video::Rationnel f = capture_->refreshRate;
  {
    const std::int64_t mhz =
        f.Numerator && f.Denominator ? std::int64_t{f.Numerator} * 1000 / f.Denominator : 0;
    Verrou l(s_.regulation.verrou());
    s_.regulation.definirRafraichissement(mhz);
  }
  if (!(f == rafraichissementLogue_)) {
    rafraichissementLogue_ = f;
    agentLog("session: ecran %d rafraichi a %u/%u Hz", d.id, f.Numerator, f.Denominator);
  }
  if (!prioriteLoguee_ || !(*prioriteLoguee_ == capture_->prioriteGpu)) {
    prioriteLoguee_ = capture_->prioriteGpu;
    priorite_gpu::journaliser(capture_->prioriteGpu);
  }

  ouverture::Voulues v;
  const std::int32_t materiel = s_.regulation.hauteurPourChaine(false);
  v.lignes = {materiel, materiel, s_.regulation.hauteurPourChaine(true)};
  formatsOuverts_ = s_.formatsApp.load();
  auto ouvert = agent::ouvrirEncodeur(
      capture_->device, capture_->adapterLuid, {d.width, d.height}, v,
      [this](agent::ChaineEncodage c, ouverture::Retenue r) { return cadence(c, r); },
      formatsOuverts_, memoire_, ms(), resultat_, convertisseur_);
  encodeur_.reset();
  encodeur_ = std::move(ouvert);
  politique_.encodeur(encodeur_.get());
  if (!encodeur_) {
    echecs_ += 1;
    if (echecs_ == 1 || dernierEchecCapture_)
      agentLog("session: ouverture impossible (ecran %d, %dx%d) — %s (0x%08lX), nouvel essai "
               "chaque seconde",
               d.id, d.width, d.height, "aucune chaine d'encodage", 0ul);
    hrLogue_ = 0;
    dernierEchecCapture_ = false;
    dormir(std::chrono::seconds(1));
    return false;
  }
  if (echecs_ > 0) {
    agentLog("session: ouverture reussie apres %u essai(s) en echec", echecs_);
    echecs_ = 0;
  }
  agentLog("session: chaine d'encodage %s en %s, %dx%d a %d im/s",
           agent::codeChaine(encodeur_->chaine()), agent::codeFormat(encodeur_->format()),
           resultat_.largeur, resultat_.hauteur, resultat_.rythme.imagesParSeconde);
  hauteurOuverte_ = resultat_.hauteur;
  {
    Verrou l(s_.regulation.verrou());
    s_.regulation.definirChaineLogicielle(encodeur_->chaine() == agent::ChaineEncodage::logiciel);
    s_.regulation.definirRetenueChaine(resultat_.retenue.lignes, resultat_.retenue.refusee);
    const std::int32_t voulue = s_.regulation.hauteurVoulue();
    s_.regulation.definirHauteur(voulue);
    if (voulue != hauteurOuverte_)
      agentLog("session: la regulation tient %d lignes, la chaine %s s'est ouverte en %d", voulue,
               agent::codeChaine(encodeur_->chaine()), hauteurOuverte_);
  }
  ips_ = resultat_.rythme.imagesParSeconde;
  kbps_ = resultat_.rythme.kbps;
  emetteur_.definirConsigne(kbps_, ips_);

  plafond_.ouvrir(encodeur_->plafond());
  const std::int64_t periode =
      f.Numerator && f.Denominator ? std::int64_t{f.Denominator} * 1000000 / f.Numerator : 0;
  cadenceur_.definirPeriodeAffichage(periode);
  if (encodeur_->reduitLaTrame())
    rescaler_.liberer();
  else
    rescaler_.init(capture_->device, d.width, d.height, resultat_.largeur, resultat_.hauteur);

  politique_.ouverture(capture_->adapterLuid, raisonCle_, ms());
  raisonCle_ = RaisonImageCle::nouvelEncodeur;
  premiereImage_ = emetteur_.compteursVideo()[session::compteur::kImages] + 1;
  confirmeUneFois_ = false;
  confirme_ = false;
  ouvertureMs_ = ms();
  ouvertureCaptureMs_ = ouvertureMs_;

  unsigned long erreur = 0;
  minuterie_ = port::creerMinuterieFine(&erreur);
  if (!minuterie_ && !minuterieDite_) {
    minuterieDite_ = true;
    agentLog("session: minuterie fine du creneau indisponible (%lu) — attente par l'horloge du "
             "systeme, au pas de son ordonnanceur",
             erreur);
  }
  return true;
}

void Boucle::finConfiguration() {
  if (encodeur_) {
    encodeursFermes_ += encodeur_->compteurs();
    convertisseur_ = encodeur_->cederPreparation();
  }
  minuterie_.reset();
  politique_.encodeur(nullptr);
  encodeur_.reset();
}

void Boucle::reconstruire(bool encodeurSeul, const std::string& raison, RaisonImageCle cle) {
  encodeurSeul_ = encodeurSeul;
  raison_ = raison;
  raisonCle_ = cle;
  if (auto l = lignes_.ligne(encodeurSeul, raison, ecranDemande_, ecranCapture_, ms()))
    agentLog("%s", l->c_str());
}

void Boucle::cycle() {
  for (;;) {
    const Sortie r = iteration();
    if (r != Sortie::rien) return;
    if (!s_.actif.load()) return;
  }
}

Sortie Boucle::iteration() {
  const std::int64_t maintenant = ms();
  // 1. Phone pause.
  if (s_.pauseTelephone.load()) {
    if (debutPauseMs_ < 0) debutPauseMs_ = maintenant;
    dormir(std::chrono::milliseconds(50));
    return s_.actif.load() ? Sortie::rien : Sortie::fin;
  }
  if (debutPauseMs_ >= 0) {
    debutPeriodeMs_ += ms() - debutPauseMs_;
    temps_.reprendreApresPause(ms());
    debutPauseMs_ = -1;
    reconstruire(false, "image reprise apres une pause", RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  // 2. Input desktop.
  if (agent::suivreBureauEntree()) {
    reconstruire(false, format("bureau change (%s)", agent::bureauCourant()),
                 RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  // 3. A key image too big for the phone while the stream was broken.
  if (emetteur_.cleRefuseeRompu()) {
    emetteur_.effacerCleRefuseeRompu();
    std::int32_t cible = 0;
    for (std::int32_t h : {1440, 1080, 720, 480})
      if (h < hauteurOuverte_) {
        cible = h;
        break;
      }
    bool reouvrir = false;
    if (cible > 0) {
      Verrou l(s_.regulation.verrou());
      if (cible < s_.regulation.plafondTropGrand()) {
        s_.regulation.definirPlafondTropGrand(cible);
        reouvrir = true;
      }
    }
    if (reouvrir) {
      const char* comment = politique_.allegement == images_cles::Allegement::allegee
                                ? "meme allegee"
                            : politique_.allegement == images_cles::Allegement::refusee
                                ? "au budget entier (allegement refuse)"
                                : "au budget entier borne par le plafond par image";
      reconstruire(true,
                   format("image cle trop grosse pour le telephone en %d lignes, %s",
                          hauteurOuverte_, comment),
                   RaisonImageCle::imageTropGrosse);
      return Sortie::reconstruire;
    }
  }
  // 4. The key-frame order not honoured.
  if (politique_.reouvrir) {
    politique_.reouvrir = false;
    const RaisonImageCle r = politique_.demandes.enAttente ? politique_.demandes.raison
                                                           : RaisonImageCle::nouvelEncodeur;
    reconstruire(true,
                 format("image cle non honoree par l'encodeur (%s)",
                        images_cles::texteRaison(static_cast<std::uint8_t>(r))),
                 r);
    return Sortie::reconstruire;
  }
  // 5. Back to a better chain.
  {
    const auto courante = static_cast<std::int32_t>(encodeur_->chaine());
    const std::size_t classe = ips_ > 30 ? 1 : 0;
    for (std::int32_t c = 1; c < courante; ++c) {
      const std::size_t i = static_cast<std::size_t>(c - 1);
      if (memoire_.absente[i]) continue;
      const ouverture::Borne& b = memoire_.bornes[i * 2 + classe];
      if (!(b.duree > 0 && maintenant >= b.jusqua)) continue;
      const ouverture::Borne& basse = memoire_.bornes[i * 2];
      if (classe == 1 && basse.duree > 0 && maintenant < basse.jusqua && basse.lignes == -1)
        continue;
      reconstruire(true,
                   format("retour a la chaine %s",
                          agent::codeChaine(static_cast<agent::ChaineEncodage>(c))),
                   RaisonImageCle::nouvelEncodeur);
      return Sortie::reconstruire;
    }
  }
  // 6. Path of the video.
  const std::int32_t changements = s_.changementsDestination.load();
  if (changements != changements_) {
    port::PriseUdp prise = port::kPriseUdpInvalide;
    bool directe = false;
    session::AdresseIpv4 vers;
    {
      Verrou l(s_.mutexReseau);
      directe = s_.destinationDirecte;
      vers = s_.destination;
      if (s_.socketCommandes) prise = s_.socketCommandes->descripteur();
    }
    if (prise != port::kPriseUdpInvalide && directe) {
      emetteur_.redirect(prise, vers);
      agentLog("session %016llx: video deroutee vers le chemin direct", sid());
    } else {
      emetteur_.restoreRelayRoute();
      agentLog("session %016llx: video revenue au relai", sid());
    }
  }
  // 7. Confirmation.
  const bool confirme = static_cast<std::int32_t>(s_.derniereImageVue.load() - premiereImage_) >= 0 &&
                        s_.derniereImageVue.load() != 0;
  if (confirme && !confirmeUneFois_) {
    confirmeUneFois_ = true;
    agentLog("session: telephone confirme %lld ms apres l'ouverture de l'encodeur (premiere "
             "image %u)",
             static_cast<ll>(maintenant - ouvertureMs_), premiereImage_);
  }
  if (confirme_ && !confirme) c_.confirmationsPerdues += 1;
  if (confirme && !confirme_) politique_.telephoneConfirme();
  confirme_ = confirme;
  std::int64_t nonConfirmeMs = 0;
  if (!confirme && politique_.telephone.derniere) {
    const std::int64_t depuis = std::min(politique_.telephone.quandMs, maintenant);
    nonConfirmeMs = maintenant - depuis;
  }
  // 8. Round trip.
  const std::uint16_t rtt = s_.allerRetour.load();
  politique_.demandes.fenetre = images_cles::Politique::attenteConfirmation(rtt);
  politique_.attenteReparationMs = images_cles::Politique::attenteReparation(rtt);
  emetteur_.definirAllerRetour(rtt);
  // 9. Announced formats or definition.
  bool annonce = false;
  if (s_.annonceChangee.exchange(false)) {
    std::int32_t voulue = 0;
    {
      Verrou l(s_.regulation.verrou());
      voulue = s_.regulation.hauteurVoulue();
    }
    auto offerts = [this](std::uint8_t formats) {
      const auto c = encodeur_->chaine();
      if (c == agent::ChaineEncodage::aucune) return 0;
      return c != agent::ChaineEncodage::logiciel && (formats & 2) ? 2 : 1;
    };
    annonce = voulue != hauteurOuverte_ || offerts(s_.formatsApp.load()) != offerts(formatsOuverts_);
  }
  // 10. The current chain's hold.
  {
    const std::size_t i = static_cast<std::size_t>(encodeur_->chaine()) - 1;
    std::int32_t lignes = ouverture::kSansBorne;
    bool refusee = false;
    if (i < 3) {
      auto actif = [&](const ouverture::Borne& b) { return b.duree > 0 && maintenant < b.jusqua; };
      const ouverture::Borne& b0 = memoire_.bornes[i * 2];
      const ouverture::Borne& b1 = memoire_.bornes[i * 2 + 1];
      const bool haute = ips_ > 30;
      const ouverture::Borne& courante = haute ? b1 : b0;
      if (actif(courante)) lignes = courante.lignes;
      if (haute && actif(b0)) lignes = std::min(lignes, b0.lignes);
      refusee = (actif(b0) && b0.lignes == -1) || (actif(b1) && b1.lignes == -1);
      if (lignes < 0) lignes = ouverture::kSansBorne;
    }
    Verrou l(s_.regulation.verrou());
    if (lignes != s_.regulation.plafondChaine() || refusee != s_.regulation.chaineRefusee()) {
      s_.regulation.definirRetenueChaine(lignes, refusee);
      finRetenue_ = "fin de la retenue d'un refus de la chaine";
    }
  }
  // 11. Regulation turn.
  const ResultatTour t = [&] {
    Verrou l(s_.regulation.verrou());
    const std::int64_t ns = us() * 1000;
    if (ns - s_.regulation.dernierTourNs() >= 1000000000) {
      s_.regulation.definirDernierTourNs(ns);
      return s_.regulation.unTour(nonConfirmeMs, copies_, us());
    }
    return s_.regulation.sansTour();
  }();
  if (t.reel) {
    const auto& dc = t.decision;
    const auto& st = t.statistiques;
    if (dc.avant != dc.apres)
      agentLog("regulation: marche %d -> %d (%d lignes a %d im/s), regle \"%s\" : perte apres "
               "reparation %d/%d image(s) sur %d s (%d avec perte), perte du lien %d %%, rtt %d ms "
               "(minimum %d ms, exces %d ms), non confirme depuis %lld ms",
               dc.avant, dc.apres, dc.lignes, dc.cadence, texteRegle(dc.regle), st.perdues,
               st.images, st.secondes, st.secondesAvecPerte, st.perteLienMoyenne, st.allerRetour,
               st.allerRetourMin, st.exces, static_cast<ll>(nonConfirmeMs));
    if (t.evenementDifficulte == 1) peineDepuisMs_ = maintenant;
    if (t.evenementDifficulte == 2) peineDepuisMs_ = -1;
    lignesPalier(t);
    exemplaires(t);
  }
  // 13. Applying the decision.
  const Sortie a = appliquer(t, annonce, finRetenue_);
  if (a != Sortie::rien) return a;
  // 14. Keys renewed.
  prendreCles(true);
  // 15. Screen request.
  const std::int32_t ecran = s_.ecranDemande.exchange(-1);
  if (ecran >= 0 && ecran != ecranCapture_) {
    ecranDemande_ = ecran;
    reconstruire(false, "changement d'ecran", RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  if (!confirme) politique_.telephoneNonConfirme(maintenant, rtt);
  if (ecran >= 0) politique_.demander(RaisonImageCle::ecranRedemande, maintenant);
  // 16. Lost images.
  if (const std::uint64_t p = s_.pertesSignalees.exchange(0))
    politique_.pertes(p, s_.pertesSignaleesUs.load(), rtt, maintenant, us());
  politique_.choisirReparation(maintenant, us());
  reprise_ = politique_.reparation.enCours &&
             politique_.reparation.genre != images_cles::GenreReprise::imageCle;
  // 17. Refresh requests.
  rafraichir();
  // 18. Accounting and reports.
  temps_.compter(ms(), kbps_, ips_);
  temps_.demarrage60 = s_.regulation.demarrage();
  if (ms() - debutPeriodeMs_ >= rapports_video::kPeriodeMs) rapports();
  changements_ = changements;
  // 19. Capture.
  if (politique_.reouvrir) return Sortie::rien;
  const Sortie c = capturer();
  if (c != Sortie::rien) return c;
  return s_.actif.load() ? Sortie::rien : Sortie::fin;
}

void Boucle::exemplaires(const ResultatTour& t) {
  const auto& st = t.statistiques;
  if (st.perteLienMoyenne < 0) return;
  const std::int32_t avant = copies_;
  const std::int32_t parSeconde = st.perteLienMax;
  const bool stable = st.exces < 20 && st.baisseMin < 20 && st.secondesAuDela25 < 2;
  if (!stable) {
    stables_ = 0;
    calmes_ = 0;
    copies_ = 1;
  } else {
    if (st.exces >= 0 && stables_ < 6) stables_ += 1;
    if (stables_ < 6) {
      copies_ = 1;
      calmes_ = 0;
    } else if (copies_ == 1) {
      if (st.perteLienMoyenne >= 5) copies_ = 2;
    } else if (parSeconde >= 0) {
      if (parSeconde <= 1) {
        if (++calmes_ >= 5) {
          copies_ = 1;
          calmes_ = 0;
        }
      } else {
        calmes_ = 0;
      }
    }
  }
  emetteur_.definirExemplaires(copies_);
  if (copies_ != avant)
    agentLog("renvoi: %d exemplaire(s) (perte du lien %d %% a %d %% par seconde, %d seconde(s) "
             "au-dela de 25 %%, exces %d ms, chute du minimum %d ms)",
             copies_, st.perteLienMoyenne, parSeconde, st.secondesAuDela25, st.exces, st.baisseMin);
}

Sortie Boucle::appliquer(const ResultatTour& t, bool annonce, const char* finRetenue) {
  if (!t.reel && !annonce) return Sortie::rien;
  const bool hauteurChangee = t.reel && t.hauteurChangee;
  if (annonce && !hauteurChangee) {
    reconstruire(true, "format ou definition annonces par le telephone",
                 RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  if (!t.reel) return Sortie::rien;
  const bool marcheChangee = t.decision.avant != t.decision.apres;
  if (hauteurChangee) {
    std::string pourquoi;
    if (t.palier.evenement == palier_pc::kAbaissee)
      pourquoi = format("le PC ne tient pas %d images par seconde en %d lignes", t.palier.cadence,
                        t.palier.hauteur);
    else if (t.palier.evenement == palier_pc::kEssaiRate)
      pourquoi = "la definition ne soulage pas ce PC";
    else if (t.palier.evenement == palier_pc::kRelevee)
      pourquoi = "marge mesuree du PC";
    else if (marcheChangee)
      pourquoi = texteRegle(t.decision.regle);
    else if (finRetenue)
      pourquoi = finRetenue;
    else
      pourquoi = "bornes de la regulation";
    finRetenue_ = nullptr;
    reconstruire(true, format("nouvelle definition %dp (%s)", t.hauteur, pourquoi.c_str()),
                 RaisonImageCle::nouvelleDefinition);
    return Sortie::reconstruire;
  }
  bool refusee = false;
  if (t.cadence != ips_) {
    bool fait = false;
    if (encodeur_->cadenceAChaud()) {
      fait = encodeur_->reconfigurer(t.cadence, t.debit);
      if (!fait) {
        c_.reconfigurationsRefusees += 1;
        politique_.reconfigurationsRefusees += 1;
      }
    }
    if (!fait) {
      reconstruire(true,
                   format("nouvelle cadence %d im/s (%s)", t.cadence,
                          marcheChangee ? texteRegle(t.decision.regle) : "borne de la cadence"),
                   RaisonImageCle::nouvelleCadence);
      return Sortie::reconstruire;
    }
    ips_ = t.cadence;
    kbps_ = t.debit;
    politique_.veilleDebit = 2;
  } else if (t.debit != kbps_) {
    if (encodeur_->reconfigurer(ips_, t.debit)) {
      kbps_ = t.debit;
      politique_.veilleDebit = 2;
    } else {
      refusee = true;
      c_.reconfigurationsRefusees += 1;
      politique_.reconfigurationsRefusees += 1;
    }
  } else {
    return Sortie::rien;
  }
  emetteur_.definirConsigne(kbps_, ips_);
  const auto& st = t.statistiques;
  agentLog("rate: %d kbps @ %d fps%s (perte apres reparation %d/%d image(s), perte du lien %d %%, "
           "rtt %d ms, exces %d ms)",
           t.debit, ips_, refusee ? ", refusee par l'encodeur" : "", st.perdues, st.images,
           st.perteLienMoyenne, st.allerRetour, st.exces);
  return Sortie::rien;
}

bool Boucle::ecranEntier() {
  if (encodeur_->imagePreparee()) return true;
  if (capture_->frameHeld || !capture_->imageDepuisOuverture) return false;
  const std::int64_t maintenant = ms();
  if (repriseFaite_ && maintenant >= derniereRepriseMs_ && maintenant - derniereRepriseMs_ < 1000)
    return false;
  repriseFaite_ = true;
  derniereRepriseMs_ = maintenant;
  if (capture_->reprendreEcranEntier()) c_.ecranEntierRepris += 1;
  return false;
}

void Boucle::rafraichir() {
  if (const std::int32_t n = s_.demandesRafraichissement.exchange(0); n > 0) {
    c_.demandesRafraichir += static_cast<std::uint32_t>(n);
    rafraichirEnAttente_ = true;
  }
  if (!rafraichirEnAttente_ || politique_.demandes.enAttente) return;
  const std::int64_t maintenant = ms();
  if (copieFaite_ && maintenant >= derniereCopieMs_ && maintenant - derniereCopieMs_ < 100) return;
  if (encodeur_->imagePreparee()) {
    cadenceur_.acquise(us(), ips_);
    etape(nullptr, true);
  } else {
    ecranEntier();
  }
}

void Boucle::attendreUs(std::int64_t attente) {
  if (attente <= 0) return;
  const std::int64_t avant = us();
  if (s_.entourage().dormir)
    s_.entourage().dormir(std::chrono::microseconds(attente));
  else if (!minuterie_ || !minuterie_->attendre(attente))
    std::this_thread::sleep_for(std::chrono::microseconds(attente));
  c_.reveils += 1;
  c_.retardReveil.ajouter(static_cast<std::uint64_t>(std::max<std::int64_t>(us() - avant - attente, 0)));
}

Sortie Boucle::capturer() {
  const bool rythme = !politique_.demandes.enAttente && !reprise_;
  if (rythme) {
    const auto creneau = cadenceur_.prochainCreneau(us(), ips_);
    if (creneau && *creneau > us()) {
      attendreUs(std::min<std::int64_t>(*creneau - us(), 100000));
      return Sortie::rien;
    }
  }
  const std::int64_t delai = boucle_video::attenteAcquisitionMs(ips_);
  const std::int64_t debut = us();
  video::Texture* t = capture_->acquire(static_cast<std::uint32_t>(delai));
  if (t) {
    const std::int64_t duree = std::max<std::int64_t>(us() - debut, 0);
    const bool apresLong = dernierEncodageUs_ > 20000;
    (apresLong ? c_.acquisitionsLongues : c_.acquisitionsCourtes)
        .ajouter(static_cast<std::uint64_t>(duree));
    if (duree < 1000) (apresLong ? c_.immediatesLongues : c_.immediatesCourtes) += 1;
    if (capture_->instantImageUs > 0) {
      const std::int64_t p = static_cast<std::int64_t>(capture_->instantImageUs);
      if (dernierePresentationUs_ > 0 && p > dernierePresentationUs_) {
        c_.presentations.ajouter(static_cast<std::uint64_t>(p - dernierePresentationUs_));
        const std::int64_t d = cadenceur_.periodeAffichage();
        if (d > 0 && p - dernierePresentationUs_ > d + d / 2) c_.trous += 1;
      }
      dernierePresentationUs_ = p;
    }
    c_.trames += 1;
    c_.misesAJour += capture_->imagesAccumulees;
    if (capture_->imagesAccumulees > 1) c_.aPlusDUne += 1;
    c_.maxAccumulees =
        std::max<std::int32_t>(c_.maxAccumulees, static_cast<std::int32_t>(std::min<std::uint32_t>(capture_->imagesAccumulees, 1000)));
    {
      Verrou l(s_.regulation.verrou());
      s_.regulation.noterImage(static_cast<std::int64_t>(capture_->instantImageUs),
                               capture_->imagesAccumulees, cadenceur_.periodeAffichage(), us());
    }
    const images_cles::ClasseTrame classe = politique_.classer(
        capture_->rects.data(), capture_->rects.size(), capture_->sansNouvelleImage != 0, ms());
    if (classe == images_cles::ClasseTrame::changement) c_.tramesChangees += 1;
    if (rythme) {
      const auto creneau = cadenceur_.prochainCreneau(us(), ips_);
      if (creneau && *creneau > us()) attendreUs(*creneau - us());
    }
    cadenceur_.acquise(us(), ips_);
    instants_.acquis = debut + duree;
    etape(t, false);
    return Sortie::rien;
  }
  if (capture_->aReconstruire()) {
    const std::string raison =
        format("capture %s (0x%08lX)", DxgiCapture::nomIssue(capture_->issue),
               static_cast<unsigned long>(static_cast<std::uint32_t>(capture_->derniereErreur)));
    std::vector<DisplayInfo> liste = enumerateDisplays();
    bool memeForme = liste.size() == s_.affichages.size();
    for (std::size_t i = 0; memeForme && i < liste.size(); ++i)
      memeForme = liste[i].id == s_.affichages[i].id &&
                  liste[i].adapterIndex == s_.affichages[i].adapterIndex &&
                  liste[i].outputIndex == s_.affichages[i].outputIndex;
    if (memeForme) {
      s_.affichages = liste;
      s_.publierEcrans(ecransDe(s_.affichages));
    } else if (!liste.empty()) {
      agentLog("session: %zu ecran(s) au lieu de %zu — la session garde la liste de son ouverture",
               liste.size(), s_.affichages.size());
    }
    perteCapture_ = true;
    reconstruire(false, raison, RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  {
    Verrou l(s_.regulation.verrou());
    s_.regulation.noterCreneauVide(debut, delai * 1000);
  }
  c_.expirees += 1;
  const agent::AttenteTravail travail = encodeur_->travailEnAttente();
  if (travail.enAttente) c_.expireesSousTravail += 1;
  encodeur_->recupererSorties(rappel_);
  sortie_->suivre(false, false);
  if ((politique_.demandes.enAttente || reprise_) && ecranEntier()) {
    cadenceur_.acquise(us(), ips_);
    etape(nullptr, false);
  } else if (confirme_) {
    bool peine = false;
    {
      Verrou l(s_.regulation.verrou());
      peine = s_.regulation.enDifficulte();
    }
    if (politique_.raffinementPossible(confirme_, peine, ms()) && encodeur_->imagePreparee()) {
      const std::int64_t a = us();
      const agent::Empreinte e = encodeur_->empreinteDeLaDerniere();
      if (politique_.empreinteARaffiner(e, us() - a, ms())) {
        images_cles::raffiner(
            politique_, ms(), [this] { return encodeur_->reconfigurer(ips_, kbps_ * 5 / 2); },
            [this] { return politique_.demander(RaisonImageCle::raffinement, ms()); },
            [this] { cadenceur_.acquise(us(), ips_); },
            [this] {
              plafond_.noterPlafond(encodeur_->plafond().valeur);
              return encodeur_->encoder(nullptr, rappel_, {});
            },
            [this] { return encodeur_->reconfigurer(ips_, kbps_); },
            [this](bool soumis) { sortie_->suivre(soumis, true); });
      }
    }
  }
  return Sortie::rien;
}

void Boucle::etape(video::Texture* texture, bool copie) {
  if (politique_.reouvrir) {
    if (texture) encodeur_->trameRefusee();
    return;
  }
  politique_.alleger(ips_, kbps_, plafond_.bloqueAllegement());
  plafond_.noterPlafond(encodeur_->plafond().valeur);
  const std::uint64_t attenteAvant = emetteur_.compteursVideo()[session::compteur::kTempsAttente];
  const std::int64_t debut = us();
  instants_.soumis = debut;
  if (!texture) instants_.acquis = debut;
  bool ok = false;
  if (texture) {
    video::Texture* image = rescaler_.configure() ? rescaler_.convertir(texture) : texture;
    bool rendue = false;
    agent::SurRemise remise;
    if (boucle_video::rendreTot(dernierEncodageUs_, cadenceur_.periodeAffichage(), ips_))
      remise = [this, &rendue] {
        if (rendue) return;
        rendue = true;
        capture_->rendreTrame();
        c_.rendusTot += 1;
      };
    ok = encodeur_->encoder(image, rappel_, remise);
    // A chain that copied the frame on the processor never asks to give it
    // back: the duplication may accumulate again as soon as the copy is made.
    if (!rendue && encodeur_->chaine() == agent::ChaineEncodage::logiciel && capture_->frameHeld) {
      capture_->rendreTrame();
      c_.rendusApresEncodage += 1;
    }
  } else {
    ok = encodeur_->encoder(nullptr, rappel_, {});
  }
  politique_.restaurerApresAllegement(ips_, kbps_);
  const std::int64_t duree = us() - debut;
  const std::uint64_t attente =
      emetteur_.compteursVideo()[session::compteur::kTempsAttente] - attenteAvant;
  const std::int64_t charge = std::max<std::int64_t>(duree - static_cast<std::int64_t>(attente), 0);
  {
    Verrou l(s_.regulation.verrou());
    s_.regulation.noterSoumission(charge, ok, texture != nullptr);
  }
  c_.encodageUs += static_cast<std::uint64_t>(std::max<std::int64_t>(duree, 0));
  dernierEncodageUs_ = duree;
  sortie_->suivre(ok, false);
  if (ok) {
    if (copie) {
      c_.copies += 1;
      copieFaite_ = true;
      derniereCopieMs_ = ms();
    } else if (rafraichirEnAttente_) {
      c_.servisParAutre += 1;
    }
    rafraichirEnAttente_ = false;
  }
}

void Boucle::lignesPalier(const ResultatTour& t) {
  const palier_pc::Issue& p = t.palier;
  switch (p.evenement) {
    case palier_pc::kAbaissee:
      agentLog("regulation: PC — borne %s -> %s : %d s tendues (fil video %lld %%, %lld images "
               "pour %d, %lld %% tardives)",
               borneCourte(p.borneAvant).c_str(), borneLignes(p.borneApres).c_str(), p.secondes,
               pourcent(p.encodageUs, p.ecouleUs), static_cast<ll>(p.images), p.cadence,
               pourcent(p.enRetard, p.images));
      break;
    case palier_pc::kRelevee: {
      const double avant = p.images > 0 ? p.encodageUs / 1000.0 / static_cast<double>(p.images) : 0;
      const double ratio = p.denominateur > 0 ? static_cast<double>(p.numerateur) / p.denominateur : 0;
      const std::string mesure =
          p.ratioMesure > 0 ? format("%.2f mesure a la descente", p.ratioMesure / 1000.0)
                            : std::string("des pixels");
      agentLog("regulation: PC — borne %s -> %s : %d s mesurees, %.1f ms par image en %d lignes, "
               "%.1f ms prevues en %d (rapport %.2f, %s)",
               borneCourte(p.borneAvant).c_str(), borneLignes(p.borneApres).c_str(), p.secondes,
               avant, p.hauteur, avant * ratio, std::min(p.borneApres, 100000), ratio,
               mesure.c_str());
      break;
    }
    case palier_pc::kEssaiRate:
      agentLog("regulation: PC — borne %s -> %s : la definition ne soulage pas ce PC (%.1f ms par "
               "image en %d lignes, %.1f ms avant en %d) — %d lignes ecartees %lld s",
               borneCourte(p.borneAvant).c_str(), borneLignes(p.borneApres).c_str(),
               p.parImageEssaiUs / 1000.0, p.borneAvant, p.parImageAvantUs / 1000.0, p.borneApres,
               p.borneAvant, static_cast<ll>(p.exclusionRestante));
      break;
    default:
      break;
  }
  const ll cadenceMesuree =
      p.ecouleUs > 0 ? (p.images * 1000000 + p.ecouleUs / 2) / p.ecouleUs : 0;
  if (p.evenementTension == palier_pc::kTensionDebut) {
    const std::string ou =
        p.echelonExclu == 0
            ? format("au plancher (%d lignes)", p.hauteur)
            : format("ne tient pas en %d lignes, %d lignes ecartees encore %lld s", p.echelonExclu,
                     p.echelonExclu, static_cast<ll>(p.exclusionRestante));
    agentLog("regulation: PC %s — %lld images pour %d, fil video %lld %%, %lld %% tardives : la "
             "cadence est celle que le PC tient",
             ou.c_str(), cadenceMesuree, p.cadence, pourcent(p.encodageUs, p.ecouleUs),
             pourcent(p.enRetard, p.images));
  } else if (p.evenementTension == palier_pc::kTensionFin) {
    agentLog("regulation: PC — tient de nouveau en %d lignes apres %d s — %lld images pour %d, "
             "fil video %lld %%, %lld %% tardives",
             p.hauteur, p.secondesTension, cadenceMesuree, p.cadence,
             pourcent(p.encodageUs, p.ecouleUs), pourcent(p.enRetard, p.images));
  }
  if (t.evenementDifficulte == 1) {
    const auto& m = t.mesure;
    (void)m;
    const std::int32_t borne = [&] {
      Verrou l(s_.regulation.verrou());
      return s_.regulation.palierEnVigueur().borne();
    }();
    const std::string moteurs = texteMoteurs(releveur_->dernier(), true);
    agentLog("pc: le PC peine en %d lignes a %d im/s, borne %s : creneaux dementis %d+%d+%d pour "
             "%d+%d+%d vises ; moteurs de la carte : %s",
             t.hauteur, t.cadence, borneCourte(borne).c_str(), t.dementis[0], t.dementis[1],
             t.dementis[2], t.vises[0], t.vises[1], t.vises[2], moteurs.c_str());
  } else if (t.evenementDifficulte == 2) {
    std::int32_t borne = 0;
    {
      Verrou l(s_.regulation.verrou());
      borne = s_.regulation.palierEnVigueur().borne();
    }
    agentLog("pc: le PC ne peine plus, apres %d s ; gardees : %d lignes a %d im/s, borne %s",
             t.secondesDifficulte, t.hauteur, t.cadence, borneCourte(borne).c_str());
  }
}

void Boucle::rapports() {
  const std::int64_t maintenant = ms();
  const std::int64_t duree = std::max<std::int64_t>(maintenant - debutPeriodeMs_, 1);
  const VideoSender::CompteursEmission e = emetteur_.compteursVideo();
  VideoSender::CompteursEmission de{};
  for (std::size_t i = 0; i < e.size(); ++i) de[i] = e[i] - emisAvant_[i];
  const agent::CompteursEncodeur encTotal =
      encodeursFermes_ + (encodeur_ ? encodeur_->compteurs() : agent::CompteursEncodeur{});
  const agent::CompteursEncodeur enc = encTotal - encodeurAvant_;
  regulation::CumulsEncodeur cu;
  std::uint64_t tenues[3];
  std::int32_t kbpsControleur = 0, voulue = 0, borne = 0, plusBasse = 0, hauteurEcran = 0;
  std::int32_t lignesTel = 0, tropGros = 0, plafondCh = 0;
  bool logicielle = false, peine = false;
  std::int32_t sansTenir = 0;
  regulation::Situation sit;
  {
    Verrou l(s_.regulation.verrou());
    const RateController& rc = s_.regulation;
    cu = rc.cumuls();
    tenues[0] = rc.echelle().secondesTenuesReseau();
    tenues[1] = rc.echelle().secondesTenuesPc();
    tenues[2] = rc.echelle().secondesTenuesTelephone();
    kbpsControleur = rc.debit();
    voulue = rc.hauteurVoulue();
    borne = rc.palierEnVigueur().borne();
    plusBasse = rc.palierEnVigueur().plusBasse();
    sit = rc.situation();
    hauteurEcran = rc.hauteurAffichage();
    lignesTel = rc.lignesTelephone();
    tropGros = rc.plafondTropGrand();
    plafondCh = rc.plafondChaine();
    logicielle = encodeur_ && encodeur_->chaine() == agent::ChaineEncodage::logiciel;
    peine = rc.enDifficulte();
    if (rc.palierEnVigueur().enTension()) sansTenir = rc.palierEnVigueur().dureeTension();
  }
  rapports_video::Periode p;
  p.dureeMs = duree;
  p.ipsMs = temps_.ipsMs;
  p.images = cu.soumissions - cumulsAvant_.soumissions;
  p.creneauxVides = cu.creneauxVides - cumulsAvant_.creneauxVides;
  p.limiteReseau = tenues[0] != tenuesAvant_[0];
  p.limitePc = tenues[1] != tenuesAvant_[1];
  p.limiteTelephone = tenues[2] != tenuesAvant_[2];
  p.misesAJourRetenues = cu.misesAJourEnTrop - cumulsAvant_.misesAJourEnTrop;
  p.tramesChangees = c_.tramesChangees - cAvant_.tramesChangees;
  p.sortiesEnRetard = enc.enRetard;
  const rapports_video::Verdict v = rapports_video::juger(p);

  const std::int32_t h30 = sit.m30();
  const std::int32_t autres = std::min({h30, plafondCh, lignesTel, hauteurEcran, tropGros});
  rapports_video::Ajout aj;
  aj.dureeMs = duree;
  aj.verdict = v;
  aj.a60Ms = temps_.a60Ms;
  aj.demarrageMs = temps_.demarrageMs;
  aj.chaineLogicielle = logicielle;
  aj.reduitParLePalier = std::min(autres, borne) < autres;
  aj.derniereImage = static_cast<std::uint32_t>(e[session::compteur::kImages]);
  {
    Verrou l(s_.mutexDetail);
    rapports_video::ajouter(s_.detail, aj);
  }
  s_.detailMaintenant = true;

  const bool present = masquage::telephonePresent(s_.actif.load(), s_.dernierSigne.load(), maintenant);
  if (de[session::compteur::kImages] > 0 || present) {
    using namespace session::compteur;
    const auto& pol = politique_;
    const auto& st = sortie_->stats;
    Ligne l;
    const std::int64_t plafond = emetteur_.plafondCle();
    l("video %lld ms : emis %llu kbit/s pour %d (consigne moyenne %lld ; dont images cles %llu "
      "kbit/s, %s ; plafond de depart %s), ",
      static_cast<ll>(duree), static_cast<ull>(de[kOctets] * 8 / static_cast<ull>(duree)),
      kbpsControleur, static_cast<ll>(temps_.kbpsMs / duree),
      static_cast<ull>(st.octetsCles * 8 / static_cast<ull>(duree)),
      e[kOctets] == 0 ? "sans premiere emission"
                      : format("%llu pour mille", static_cast<ull>(de[kOctets] ? st.octetsCles * 1000 / de[kOctets] : 0)).c_str(),
      plafond > 0 ? format("%lld kbit/s", static_cast<ll>(plafond * 8 / 1000)).c_str() : "aucune");
    l("%.1f im/s pour %d (%llu images, %llu datagrammes, %llu abandonnes, emission %llu ms/s, "
      "attente de la file %llu ms/s) ; ",
      static_cast<double>(de[kImages]) * 1000.0 / static_cast<double>(duree), ips_,
      static_cast<ull>(de[kImages]), static_cast<ull>(de[kDatagrammes]),
      static_cast<ull>(de[kEchecs]), static_cast<ull>(de[kTempsEmission] / static_cast<ull>(duree)),
      static_cast<ull>(de[kTempsAttente] / static_cast<ull>(duree)));
    l("encodeur %llu entrees, %llu sorties, %llu en retard, %llu refusees (dont %llu anneau plein), "
      "%llu erreurs, %u reconfiguration(s) refusee(s), %u image(s) cle(s) dans les %d images "
      "suivant un debit repose ; ",
      static_cast<ull>(enc.entrees), static_cast<ull>(enc.sorties), static_cast<ull>(enc.enRetard),
      static_cast<ull>(enc.refusees), static_cast<ull>(enc.anneauPlein),
      static_cast<ull>(enc.erreurs), pol.reconfigurationsRefusees - reconfAvant_,
      st.clesDansVeille, 2);
    l("images cles servies %u (dont %u raffinement(s), %u evite(s) — image deja raffinee, %u "
      "empreinte(s) illisible(s), lecture %lld us au plus), spontanees %u ; ",
      pol.demandes.servies - demandesAvant_.servies,
      pol.raffinements.faits - raffinementsAvant_.faits,
      pol.raffinements.evites - raffinementsAvant_.evites,
      pol.raffinements.illisibles - raffinementsAvant_.illisibles,
      static_cast<ll>(pol.raffinements.lectureMaxUs), pol.suivi.clesEnTrop - suiviAvant_.clesEnTrop);
    l("ordre de forcer : %u image(s) sortie(s) ordinaire(s), %u non vue(s), %u reouverture(s), %u "
      "raffinement(s) retire(s) ; ",
      pol.suivi.ordresOrdinaires - suiviAvant_.ordresOrdinaires,
      pol.suivi.nonVues - suiviAvant_.nonVues, pol.suivi.reouvertures - suiviAvant_.reouvertures,
      pol.demandes.raffinementsRetires - demandesAvant_.raffinementsRetires);
    const auto ret = [&](RaisonImageCle r) {
      const auto i = static_cast<std::size_t>(r);
      return pol.demandes.retenues[i] - demandesAvant_.retenues[i];
    };
    l("reprises ignorees : %s %u, %s %u (delai %lld ms) ; ",
      images_cles::texteRaison(2), ret(RaisonImageCle::telephoneNonConfirme),
      images_cles::texteRaison(1), ret(RaisonImageCle::ecranRedemande),
      static_cast<ll>(pol.demandes.fenetre));
    l("rafraichir : %u demande(s), %u copie(s), %u par une autre image ; ecran entier repris %u ; ",
      c_.demandesRafraichir - cAvant_.demandesRafraichir, c_.copies - cAvant_.copies,
      c_.servisParAutre - cAvant_.servisParAutre,
      static_cast<unsigned>(c_.ecranEntierRepris - cAvant_.ecranEntierRepris));
    const std::uint16_t rtt = s_.allerRetour.load();
    const std::int32_t perdues = s_.imagesPerdues.load();
    l("telephone %s, rtt %s, %u image(s) incomplete(s), %u confirmation(s) perdue(s) ; ",
      confirme_ ? "confirme" : "non confirme",
      rtt ? format("%u ms", static_cast<unsigned>(rtt)).c_str() : "inconnu",
      static_cast<unsigned>(perdues - imagesPerduesAvant_),
      c_.confirmationsPerdues - cAvant_.confirmationsPerdues);
    l("reemission : %llu demande(s) (%llu ecartee(s), %llu d'une image inconnue, %llu "
      "abandonnee(s) d'emblee), %llu tranche(s) reemise(s) (%llu en second exemplaire), %llu "
      "introuvable(s), %llu expiree(s), %llu epuisee(s), %llu perimee(s), %llu fin(s) de rafale "
      "sondee(s), %llu octets reemis pour %llu emis (%s) ; ",
      static_cast<ull>(de[kDemandes]), static_cast<ull>(de[kDemandesPerdues]),
      static_cast<ull>(de[kImageInconnue]), static_cast<ull>(de[kDemandeTardive]),
      static_cast<ull>(de[kRenvoyees]), static_cast<ull>(de[kSecondesCopies]),
      static_cast<ull>(de[kPlusGardee]), static_cast<ull>(de[kTropVieille]),
      static_cast<ull>(de[kDejaTroisFois]), static_cast<ull>(de[kHorsDelai]),
      static_cast<ull>(de[kSondes]), static_cast<ull>(de[kOctetsRenvoyes]),
      static_cast<ull>(de[kOctets]),
      de[kOctets] ? format("%llu pour mille", static_cast<ull>(de[kOctetsRenvoyes] * 1000 / de[kOctets])).c_str()
                  : "rien emis");
    const auto& r = pol.reparation;
    const auto& ra = reparationAvant_;
    l("images perdues : %u declaree(s), %u deja reparee(s), reprises %s %u, %s %u, %s %u, "
      "reparees %u, %u, %u, par une autre image %u, %u non tenue(s) ; ",
      r.rapports - ra.rapports, r.dejaCouverts - ra.dejaCouverts,
      images_cles::texteDecision(images_cles::GenreReprise::invalidation),
      r.decisions[0] - ra.decisions[0],
      images_cles::texteDecision(images_cles::GenreReprise::referenceLongue),
      r.decisions[1] - ra.decisions[1],
      images_cles::texteDecision(images_cles::GenreReprise::imageCle),
      r.decisions[2] - ra.decisions[2], r.reparees[0] - ra.reparees[0],
      r.reparees[1] - ra.reparees[1], r.reparees[2] - ra.reparees[2],
      r.parUneAutre - ra.parUneAutre, r.nonTenues - ra.nonTenues);
    const auto& tr = pol.raffinements.trames;
    const auto& tra = raffinementsAvant_.trames;
    l("trames : %u pointeur, %u clignotement, %u changement ; ", tr[0] - tra[0], tr[1] - tra[1],
      tr[2] - tra[2]);
    mesures_video::Histogramme<1000, 1000> durees;
    for (std::size_t i = 0; i < cu.durees.size(); ++i) {
      durees.cases[i] = cu.durees[i] - cumulsAvant_.durees[i];
    }
    durees.nombre = cu.soumissions - cumulsAvant_.soumissions;
    durees.totalUs = cu.encodageUs - cumulsAvant_.encodageUs;
    char resume[160];
    if (durees.nombre == 0)
      std::snprintf(resume, sizeof resume, ": aucune image mesuree");
    else
      mesures_video::ecrireDurees(resume, sizeof resume, durees);
    const ll attendues = (temps_.ipsMs + 500) / 1000;
    l("cadence : %llu images pour %lld, fil video occupe %lld %%, encodeur %s, %llu tardive(s), "
      "%llu creneau(x) sans trame neuve dont %llu dementi(s) ; %llu trame(s) closant une serie, "
      "dont %llu sans preuve (doute), %llu mise(s) a jour retenue(s), au plus %s par trame ; %llu "
      "renvoi(s) refuse(s) ; ",
      static_cast<ull>(p.images), attendues,
      pourcent(static_cast<ll>(c_.encodageUs - cAvant_.encodageUs) / 1000, duree), resume,
      static_cast<ull>(cu.enRetard - cumulsAvant_.enRetard), static_cast<ull>(p.creneauxVides),
      static_cast<ull>(cu.dementis - cumulsAvant_.dementis),
      static_cast<ull>(cu.imagesApresVides - cumulsAvant_.imagesApresVides),
      static_cast<ull>(cu.videsNonJuges - cumulsAvant_.videsNonJuges),
      static_cast<ull>(p.misesAJourRetenues),
      c_.maxAccumulees >= 1000 ? "1000 ou plus" : std::to_string(c_.maxAccumulees).c_str(),
      static_cast<ull>(cu.refuseesSansImage - cumulsAvant_.refuseesSansImage));
    l("tenue : %s ; ", rapports_video::texteVerdict(v, enc.enRetard).c_str());
    char reveil[160];
    mesures_video::ecrireDurees(reveil, sizeof reveil, c_.retardReveil - cAvant_.retardReveil);
    char longues[160], courtes[160], ecarts[160];
    mesures_video::ecrireDurees(longues, sizeof longues,
                                c_.acquisitionsLongues - cAvant_.acquisitionsLongues);
    mesures_video::ecrireDurees(courtes, sizeof courtes,
                                c_.acquisitionsCourtes - cAvant_.acquisitionsCourtes);
    mesures_video::ecrireDurees(ecarts, sizeof ecarts, c_.presentations - cAvant_.presentations);
    c_.enRetard = cadenceur_.enRetard();
    c_.retardUs = cadenceur_.retardTotalUs();
    c_.enAvance = cadenceur_.enAvance();
    c_.depassements = cadenceur_.depassements();
    c_.depassementUs = cadenceur_.depassementTotalUs();
    char conversion[400];
    if (enc.mesurees.nombre == 0) {
      std::snprintf(conversion, sizeof conversion, "aucune mesuree");
    } else {
      char d[160];
      mesures_video::ecrireDurees(d, sizeof d, enc.mesurees);
      std::snprintf(conversion, sizeof conversion, "%llu mesuree(s), %s, %llu illisible(s), %llu non lue(s)",
                    static_cast<ull>(enc.mesurees.nombre), d, static_cast<ull>(enc.illisibles),
                    static_cast<ull>(enc.nonLues));
    }
    char travail[520];
    if (enc.constats.nombre == 0) {
      std::snprintf(travail, sizeof travail, "aucune mesuree");
    } else {
      char d[160];
      mesures_video::ecrireDurees(d, sizeof d, enc.constats);
      std::snprintf(travail, sizeof travail,
                    "%llu constat(s), %s, %llu non lue(s) ; %llu acquisition(s) expiree(s) sous un "
                    "travail en attente, sur %llu",
                    static_cast<ull>(enc.constats.nombre), d, static_cast<ull>(enc.constatsNonLus),
                    static_cast<ull>(c_.expireesSousTravail - cAvant_.expireesSousTravail),
                    static_cast<ull>(c_.expirees - cAvant_.expirees));
    }
    const std::string moteurs = texteMoteurs(releveur_->dernier(), false);
    l("mesures : %llu trame(s), %llu mise(s) a jour cumulee(s), %llu a plus d'une, %llu trame(s) "
      "rendue(s) tot ; acquisition apres un encodage de plus de 20 ms : %llu, %s, %llu "
      "immediate(s) ; apres un encodage plus court : %llu, %s, %llu immediate(s) ; "
      "presentations : %llu ecart(s), %s, %llu trou(s) de plus d'une periode ; horaire : %llu "
      "reprise(s) en retard (%lld ms), %llu en avance, %llu attente(s) de la fenetre (%lld ms) ; "
      "reveil au creneau : %llu, retard %s ; plus grosses images : ordinaire %llu "
      "octets, cle %llu octets ; conversion sur la carte : %s ; attente du travail d'Orvane sur la "
      "carte : %s ; moteurs de la carte : %s",
      static_cast<ull>(c_.trames - cAvant_.trames),
      static_cast<ull>(c_.misesAJour - cAvant_.misesAJour),
      static_cast<ull>(c_.aPlusDUne - cAvant_.aPlusDUne),
      static_cast<ull>(c_.rendusTot - cAvant_.rendusTot),
      static_cast<ull>(c_.acquisitionsLongues.nombre - cAvant_.acquisitionsLongues.nombre), longues,
      static_cast<ull>(c_.immediatesLongues - cAvant_.immediatesLongues),
      static_cast<ull>(c_.acquisitionsCourtes.nombre - cAvant_.acquisitionsCourtes.nombre), courtes,
      static_cast<ull>(c_.immediatesCourtes - cAvant_.immediatesCourtes),
      static_cast<ull>(c_.presentations.nombre - cAvant_.presentations.nombre), ecarts,
      static_cast<ull>(c_.trous - cAvant_.trous), static_cast<ull>(c_.enRetard - cAvant_.enRetard),
      static_cast<ll>((c_.retardUs - cAvant_.retardUs) / 1000),
      static_cast<ull>(c_.enAvance - cAvant_.enAvance),
      static_cast<ull>(c_.depassements - cAvant_.depassements),
      static_cast<ll>((c_.depassementUs - cAvant_.depassementUs) / 1000),
      static_cast<ull>(c_.reveils - cAvant_.reveils), reveil,
      static_cast<ull>(st.plusGrosseOrdinaire), static_cast<ull>(st.plusGrosseCle), conversion,
      travail, moteurs.c_str());
    l(" ; PC : borne %s (la plus basse %s), %s, %d s sans tenir",
      borneLignes(borne).c_str(), borneLignes(plusBasse).c_str(),
      enc.entrees ? format("descente %.1f ms et preparation %.1f ms par image",
                           enc.descenteUs / 1000.0 / static_cast<double>(enc.entrees),
                           enc.preparationUs / 1000.0 / static_cast<double>(enc.entrees)).c_str()
                  : "aucune image preparee",
      sansTenir);
    if (peine) l(" ; le PC peine depuis %lld s", static_cast<ll>(secondesDePeine(maintenant)));
    l(" ; image %u", aj.derniereImage);
    agentLog("%s", l.t.c_str());
  }
  (void)voulue;
  emisAvant_ = e;
  encodeurAvant_ = encTotal;
  cumulsAvant_ = cu;
  for (int i = 0; i < 3; ++i) tenuesAvant_[i] = tenues[i];
  imagesPerduesAvant_ = s_.imagesPerdues.load();
  cAvant_ = c_;
  demandesAvant_ = politique_.demandes;
  reparationAvant_ = politique_.reparation;
  raffinementsAvant_ = politique_.raffinements;
  suiviAvant_ = politique_.suivi;
  reconfAvant_ = politique_.reconfigurationsRefusees;
  sortie_->stats.octetsCles = 0;
  sortie_->stats.debitCleMax = 0;
  sortie_->stats.clesDansVeille = 0;
  temps_.remettreAZero();
  temps_.derniereMs = maintenant;
  debutPeriodeMs_ = maintenant;
}

void Boucle::fin() {
  rescaler_.liberer();
  finConfiguration();
  if (son_.joinable()) son_.join();
  agentLog("%s", rapports_video::ligneFinEmission(politique_.reparation.clesNonRemises,
                                                  emetteur_.plafondCle())
                     .c_str());
  {
    Verrou l(s_.regulation.verrou());
    const std::int64_t peine = s_.regulation.enDifficulte() ? secondesDePeine(ms()) : 0;
    if (peine >= 1) agentLog("pc: session close en peinant, depuis %lld s", static_cast<ll>(peine));
    const palier_pc::Palier& p = s_.regulation.palierEnVigueur();
    if (p.enTension())
      agentLog("regulation: PC — session finie sans tenir (%d lignes) depuis %d s",
               s_.regulation.hauteurVoulue(), p.dureeTension());
  }
  const VideoSender::CompteursEmission e = emetteur_.compteursVideo();
  {
    Verrou l(s_.mutexDetail);
    agentLog("%s", rapports_video::ligneDetail(s_.id, s_.detail, e[session::compteur::kImages],
                                               e[session::compteur::kOctets],
                                               e[session::compteur::kOctetsRenvoyes])
                       .c_str());
  }
  {
    Verrou l(s_.mutexEmetteur);
    s_.emetteur = nullptr;
  }
  emetteur_.close();
  agentLog("emission video: fermee — %llu demande(s) de renvoi interrompue(s) par l'arret",
           static_cast<ull>(emetteur_.compteursVideo()[session::compteur::kInterrompues]));
  convertisseur_.reset();
  capture_.reset();
  releveur_.reset();
}

}  // namespace

void tourner(StreamSession& s) { Boucle(s).tourner(); }

}  // namespace fil_video

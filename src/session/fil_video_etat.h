// What a session's video thread keeps for its whole life, shared by the
// units the thread body runs in turn (fil_video_ouverture, _regulation,
// _images, _rapports). Owned by the video thread alone: nothing here is
// touched from another thread except through the session's own locks and
// atomics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/displays.h"
#include "port/minuterie.h"
#include "session/boucle_video.h"
#include "session/cadencement.h"
#include "session/images_cles.h"
#include "session/mesures_video.h"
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

using Verrou = std::lock_guard<std::mutex>;
using ull = unsigned long long;
using ll = long long;

using rapports_video::texte;

// Appends to a long line without ever writing past its end.
struct Ligne {
  std::string t;
  void operator()(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
};

// The key-frame policy's view of the sender and the controller.
class Environnement final : public images_cles::Environnement {
 public:
  Environnement(VideoSender& v, RateController& rc, port::Horloge& h) : v_(v), rc_(rc), h_(h) {}
  bool fluxRompu() override { return v_.fluxRompu(); }
  std::int64_t plafondDepart() override { return v_.plafondCle(); }
  std::int32_t debitKbps() override;
  std::int64_t dernierRenvoiMs(std::uint32_t image) override;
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
                             std::uint32_t marque, bool retenue) override;
  bool refuseeTropGrosse() override {
    return v_.raisonRefus() == session::RaisonRefus::kTropGrande;
  }
  seau_jetons::Bilan bilan() override;
  std::int64_t debitDepart() override { return v_.bilanAppelant().debit; }
  bool retenue() override;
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

// What an iteration of the inner cycle asks of the thread body.
enum class Sortie { rien, reconstruire, fin };

struct Etat {
  explicit Etat(StreamSession& s);
  // Whatever way the thread leaves: the command thread can no longer reach
  // the sender, and the sound thread is stopped and joined before the
  // sender goes.
  ~Etat();
  Etat(const Etat&) = delete;
  Etat& operator=(const Etat&) = delete;

  std::int64_t us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
        .count();
  }
  std::int64_t ms() const { return us() / 1000; }
  ull sid() const { return static_cast<ull>(s_.id); }
  // The thread's naps: cut short by the stop, or the caller's (tests).
  void dormir(std::chrono::microseconds d);
  // Ends the configuration at the iteration's return: the line of the
  // rebuild (or encoder-only reopening) and what the next pass must do.
  void reconstruire(bool encodeurSeul, const std::string& raison, RaisonImageCle cle);
  // Withdraws the sender from the session, under its mutex.
  void oublierEmetteur() noexcept;
  std::int64_t secondesDePeine(std::int64_t maintenant) const {
    return peineDepuisMs_ >= 0 && maintenant >= peineDepuisMs_ ? (maintenant - peineDepuisMs_) / 1000
                                                               : 0;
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

}  // namespace fil_video

// The video loop's output callback: every access unit an encoder produces
// passes here on its way to the sender. It tells key pictures apart, watches
// whether the encoder keeps its per-image cap, marks repair images, and keeps
// the key-frame policy's records.
//
// Runs on the video thread only, inside the encoder's `encoder` and
// `recupererSorties` calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "port/horloge.h"
#include "session/images_cles.h"
#include "video/encodeur.h"

namespace sortie_video {

// Annex-B scan: the first picture slice decides (H.264 IDR type 5; HEVC IRAP
// types 16 to 23). No picture slice at all: not a key picture.
bool estImageCle(agent::FormatVideo format, const std::uint8_t* octets, std::size_t taille);

// --- Per-image cap follow-up -----------------------------------------------

enum class EtatPlafond : std::uint8_t { aucun = 0, mesure = 1, tenu = 2, luEnOctets = 3, nonTenu = 4 };

struct VerdictPlafond {
  plafond_image::Verdict genre = plafond_image::Verdict::tenu;
  plafond_image::Unite unite = plafond_image::Unite::bits;
  std::uint64_t taille = 0;
  bool cle = false;
  std::uint64_t limite = 0;
  std::uint64_t limiteHaute = 0;
  std::int32_t images = 0;
  std::int32_t cles = 0;
  std::uint64_t plusGrosse = 0;
  bool dejaConstate = false;
};

struct SuiviPlafond {
  EtatPlafond etat = EtatPlafond::aucun;
  plafond_image::Unite unite = plafond_image::Unite::bits;
  bool exclureLuEnOctets = false;
  bool dejaConstate = false;
  std::array<std::uint64_t, 4> plafonds{};
  std::int32_t indice = 0;
  std::int32_t images = 0;
  std::int32_t cles = 0;
  std::uint64_t plusGrosse = 0;
  std::array<VerdictPlafond, 3> verdicts{};
  std::int32_t nombre = 0;

  // A new configuration: measuring when the encoder enforces a cap.
  void ouvrir(const plafond_image::Plafond& p);
  // Before every submission: the encoder's cap in force for it.
  void noterPlafond(std::uint64_t octets);
  // One access unit of n bytes.
  void mesurer(std::uint64_t n, bool cle);
  // Lightened repair key images would break a cap the encoder keeps.
  bool bloqueAllegement() const {
    return etat == EtatPlafond::tenu || (etat == EtatPlafond::mesure && dejaConstate);
  }

 private:
  void verdict(plafond_image::Verdict g, std::uint64_t n, bool cle, std::uint64_t limite,
               std::uint64_t limiteHaute);
};

// Reports the pending verdicts to the encoder and logs them (first in every
// key-frame follow-up).
void lignesPlafond(SuiviPlafond& s, agent::EncodeurVideo& e, images_cles::Politique& journal);

// --- Held-back flag ----------------------------------------------------------

// The rate controller's values that decide whether the regulation holds the
// image below what the bounds allow (read under the controller's mutex).
struct Bornes {
  std::int32_t largeur = 0;         // W
  std::int32_t hauteur = 0;         // H
  std::uint64_t debitPixels = 0;    // the phone's pixel rate, pixels per second
  std::int32_t ligneChaine = 100000;
  std::int32_t lignesTelephone = 100000;
  std::int32_t ligneTropGrosse = 100000;
  std::int32_t lignePalier = 100000;  // the PC tier's bound for the chain family
  std::int32_t hauteurVoulue = 0;
  bool reseauHorsMarche0 = false;     // the network ladder left step 0
  std::int32_t cadenceMarche = 0;     // the network step's frame rate
  std::int32_t rafraichissementMhz = 0;
  bool chaineRefusee = false;
  bool palierPermet60 = false;
};

// h30: the largest even height h (at least 2) whose h x (W x h / H) pixels
// at 30 images per second fit the pixel rate.
std::int32_t hauteurPourDebit(std::int32_t largeur, std::int32_t hauteur,
                              std::uint64_t debitPixels);
bool imageRetenue(const Bornes& b);
}  // namespace sortie_video
class RateController;
namespace sortie_video {
// The controller's values, read with its mutex held by the caller.
Bornes bornes(const RateController& rc);

// --- The callback --------------------------------------------------------------

// What the callback needs of the sender and the rest of the loop.
class Depot {
 public:
  virtual ~Depot() = default;
  // The image number, 0 when refused.
  virtual std::uint32_t deposerImage(const std::uint8_t* octets, std::size_t taille, bool hevc,
                                     bool cle, std::uint32_t marque, bool retenue) = 0;
  // The last deposit was refused as too big for the phone.
  virtual bool refuseeTropGrosse() = 0;
  // How the last handed image left (answered flag not set here).
  virtual seau_jetons::Bilan bilan() = 0;
  // The sender's current departure rate, bytes per second.
  virtual std::int64_t debitDepart() = 0;
  // The held-back flag, computed under the rate controller's mutex.
  virtual bool retenue() = 0;
  virtual bool telephoneConfirme() = 0;
  // The height the encoder was opened at.
  virtual std::int32_t hauteurOuverte() = 0;
};

struct StatsSortie {
  std::uint64_t plusGrosseOrdinaire = 0;
  std::uint64_t plusGrosseCle = 0;
  std::uint32_t clesDansVeille = 0;
  std::uint64_t octetsCles = 0;      // in the current statistics period
  std::uint64_t debitCleMax = 0;     // bytes per second, current period
};

class Sortie {
 public:
  Sortie(images_cles::Politique& politique, SuiviPlafond& plafond, Depot& depot,
         port::Horloge& horloge)
      : p_(politique), plafond_(plafond), depot_(depot), horloge_(horloge) {}

  void operator()(const std::uint8_t* octets, std::size_t taille, const agent::InfoSortie& info);
  agent::SurSortie rappel() {
    return [this](const std::uint8_t* o, std::size_t n, const agent::InfoSortie& i) {
      (*this)(o, n, i);
    };
  }
  // The key-frame follow-up: cap lines first, then the policy's.
  void suivre(bool soumis, bool copie);

  StatsSortie stats;

 private:
  std::int64_t maintenantUs() const;
  void ligneReparation(std::uint64_t taille, bool cle, const agent::InfoSortie& info,
                       std::int64_t debutUs);

  images_cles::Politique& p_;
  SuiviPlafond& plafond_;
  Depot& depot_;
  port::Horloge& horloge_;
};

}  // namespace sortie_video

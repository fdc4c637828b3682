// The video loop's rules that are plain arithmetic on the loop's values: the
// cadence chooser handed to the encoder opening, the waits, the early
// release of a captured frame, the late-submission test and the rebuild
// lines. The thread itself only gathers values and calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/displays.h"
#include "video/ouverture_encodeur.h"

namespace boucle_video {

// The rate controller's values the cadence chooser reads (under its mutex).
struct EtatCadence {
  std::int32_t largeur = 0;   // W, the display as the controller holds it
  std::int32_t hauteur = 0;   // H
  std::uint64_t debitPixels = 0;
  std::int32_t lignePalier = ouverture::kSansBorne;  // the chain family's PC-tier bound
  bool palierPermet60 = false;
  std::int32_t ligneTropGrosse = ouverture::kSansBorne;
  std::int32_t lignesTelephone = ouverture::kSansBorne;
  std::int32_t rafraichissementMhz = 0;  // 0: not measured
  std::int32_t cadenceMarche = 0;        // the network step's frame rate
  std::int32_t ips = 30;                 // F, the frame rate in force
  std::int32_t kbps = 0;                 // K, the bitrate in force
  std::int32_t hauteurVoulue = 0;
};

ouverture::Rythme choisirCadence(const EtatCadence& e, const ouverture::Retenue& r);
}  // namespace boucle_video
class RateController;
namespace boucle_video {
// The controller's values for a chain of the software family or not, read
// with its mutex held by the caller.
EtatCadence etatCadence(const RateController& rc, bool chaineLogicielle);

// The acquisition time-out: one frame period, at most 100 ms (0 fps reads as 1).
std::int64_t attenteAcquisitionMs(std::int32_t ips);
// The frame goes back to the duplication as soon as the encoder took it when
// the last encode, rounded up to whole refresh periods, overruns the frame period.
bool rendreTot(std::int64_t dernierEncodageUs, std::int64_t periodeUs, std::int32_t ips);
// More than 90 % of the frame period charged to one submission.
bool soumissionTardive(std::int64_t chargeUs, std::int32_t ips);

// The last entry with `id` (the list's own order decides between duplicates).
const DisplayInfo* trouverAffichage(const std::vector<DisplayInfo>& liste, std::int32_t id);
// The once-logged reason why no video can come, for an empty list or a list
// without the requested display.
std::string ligneEcranAbsent(std::uint64_t session, std::int32_t id, std::size_t nombre);

// "session ... premiere ouverture ..." once the first-opening wait ended.
std::string lignePremiereOuverture(std::uint64_t session, std::int64_t ms, bool formats,
                                   bool capacite);

// The rebuild and reopening lines, with their suppression of repeats.
class LignesReconstruction {
 public:
  static constexpr std::int64_t kSilenceMs = 10000;
  // The line to write, or nothing when it repeats the last one within 10 s.
  std::optional<std::string> ligne(bool encodeurSeul, const std::string& raison,
                                   std::int32_t ecranDemande, std::int32_t ecranCapture,
                                   std::int64_t maintenantMs);

 private:
  bool ecrite_ = false;
  std::string derniere_;
  std::int64_t quandMs_ = 0;
  std::uint32_t tues_ = 0;
};

}  // namespace boucle_video

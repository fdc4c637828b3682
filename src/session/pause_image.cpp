/*
 * Turns the pause bits of successive reports into begin and end events, and tells from the stored
 * start time whether the pause has outlasted its limit.
 */
#include "session/pause_image.h"

namespace pause_image {

Evolution Suivi::suivre(bool enPause, std::int64_t maintenantMs) {
  const std::int64_t depuis = depuis_.load();
  if (depuis == kPasEnPause) {
    if (!enPause) return {};
    depuis_.store(maintenantMs);
    return {1, 0};
  }
  // A pause that goes on keeps its first start time, so its length is counted from the beginning.
  if (enPause) return {};
  depuis_.store(kPasEnPause);
  const std::int64_t duree = maintenantMs - depuis;
  return {2, duree > 0 ? duree : 0};
}

Fermeture Suivi::fermeture(std::int64_t maintenantMs) const {
  const std::int64_t depuis = depuis_.load();
  if (depuis == kPasEnPause) return kAucuneFermeture;
  // A clock that went backwards must not overflow into a huge pause.
  if (maintenantMs <= depuis) return kAucuneFermeture;
  return maintenantMs - depuis > kPauseMaxMs ? kPauseTropLongue : kAucuneFermeture;
}

std::string dire(Fermeture raison) {
  if (raison == kPauseTropLongue) return "image en pause depuis plus de 60 min";
  return {};
}

}  // namespace pause_image

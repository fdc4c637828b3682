// The stand-in's desktop: the adapters and outputs that the capture stand-in
// (video/capture_script_linux.h) scripts, pushed here whenever its script
// changes. Before any script, the script's default desktop: one adapter
// (LUID 0x00000001'0000abcd) with one 1920x1080 output at the origin.
#include <mutex>
#include <utility>

#include "agent/displays.h"

namespace affichage {
namespace {

struct Bureau {
  std::mutex m;
  std::vector<DescriptionAdaptateur> adaptateurs;
  Bureau() {
    DescriptionAdaptateur a;
    a.descriptionLue = true;
    a.luid = 0x10000abcdull;
    a.sorties.push_back({true, video::Rect{0, 0, 1920, 1080}});
    adaptateurs.push_back(std::move(a));
  }
};

Bureau& bureau() {
  static Bureau b;
  return b;
}

}  // namespace

namespace detail {
void poserAdaptateurs(std::vector<DescriptionAdaptateur> adaptateurs) {
  std::lock_guard<std::mutex> g(bureau().m);
  bureau().adaptateurs = std::move(adaptateurs);
}
}  // namespace detail

}  // namespace affichage

std::vector<DisplayInfo> enumerateDisplays() {
  std::vector<affichage::DescriptionAdaptateur> descriptions;
  {
    std::lock_guard<std::mutex> g(affichage::bureau().m);
    descriptions = affichage::bureau().adaptateurs;
  }
  return affichage::construireListe(descriptions);
}

// The stand-in's desktop: the adapters and outputs of the capture script.
#include "agent/displays.h"
#include "video/capture_script_linux.h"

std::vector<DisplayInfo> enumerateDisplays() {
  std::vector<affichage::DescriptionAdaptateur> descriptions;
  for (const video::Adaptateur& a : capture_script::adaptateursScriptes()) descriptions.push_back(a.affichage);
  return affichage::construireListe(descriptions);
}

// The displays of the Windows desktop as DXGI sees them, listed afresh on
// every call.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/poignees.h"

struct DisplayInfo {
  std::int32_t id = 0;         // position in the list, from 0
  video::Rect desktop;         // virtual-desktop coordinates
  std::int32_t width = 0;      // desktop.right - desktop.left
  std::int32_t height = 0;     // desktop.bottom - desktop.top
  std::uint8_t primary = 0;    // 1 when the display sits at the origin
  std::uint32_t adapterIndex = 0;
  std::uint32_t outputIndex = 0;
  std::uint64_t adapterLuid = 0;  // 0 when the adapter's description is unreadable
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// Reports no error: an empty list when the displays cannot be listed.
// Logs nothing; any thread.
std::vector<DisplayInfo> enumerateDisplays();

namespace affichage {

// What the system told about one output, at its EnumOutputs index.
struct DescriptionSortie {
  bool attachee = false;       // AttachedToDesktop (false when the description was unreadable)
  video::Rect coordonnees;     // DesktopCoordinates
};

// One adapter at its EnumAdapters1 index, with its outputs in order.
struct DescriptionAdaptateur {
  bool descriptionLue = false; // GetDesc1 succeeded
  std::uint64_t luid = 0;      // AdapterLuid, low part in the low 32 bits
  std::vector<DescriptionSortie> sorties;
};

// The list of displays from what the walk found: attached outputs only, ids
// consecutive in adapter then output order, primary at the virtual origin.
std::vector<DisplayInfo> construireListe(const std::vector<DescriptionAdaptateur>& adaptateurs);

namespace detail {
// Defined by the Linux stand-in only: the desktop enumerateDisplays() lists
// from now on. The capture stand-in's script calls it at every change.
void poserAdaptateurs(std::vector<DescriptionAdaptateur> adaptateurs);
}  // namespace detail

}  // namespace affichage

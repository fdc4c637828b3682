// The displays of the Windows desktop as DXGI sees them, listed afresh on
// every call.
#pragma once

#include <cstdint>
#include <vector>

#include "video/poignees.h"

struct DisplayInfo {
  std::int32_t id = 0;         // position in the list, from 0
  video::Rect desktop;         // virtual-desktop coordinates
  std::int32_t width = 0;      // desktop.right - desktop.left
  std::int32_t height = 0;     // desktop.bottom - desktop.top
  std::uint8_t primary = 0;    // 1 when the display sits at the origin
  std::uint32_t adapterIndex = 0;
  std::uint32_t outputIndex = 0;
  std::uint64_t adapterLuid = 0;  // 0 when the adapter's description is unreadable
};

// Reports no error: an empty list when the displays cannot be listed.
std::vector<DisplayInfo> enumerateDisplays();

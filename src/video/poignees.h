// Opaque handles that let portable code carry the capture's Direct3D objects.
// On Windows a Texture* is an ID3D11Texture2D* and an Appareil* an
// ID3D11Device* (the Windows files convert with reinterpret_cast); on Linux
// they point to the stand-in's own objects (a CPU BGRA image, a fake device).
#pragma once

#include <cstdint>

namespace video {

struct Texture;
struct Appareil;

// Same layout as the Windows RECT (LONG is 32 bits there).
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Same layout as DXGI_RATIONAL.
struct Rationnel {
  std::uint32_t Numerator = 0, Denominator = 0;
};

}  // namespace video

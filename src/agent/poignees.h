// Opaque handles that let portable code carry the capture's Direct3D objects.
// On Windows each points to the Direct3D/DXGI interface named beside it (the
// Windows files convert with reinterpret_cast); on Linux to the stand-in's own
// objects: Texture (a CPU BGRA image) and Appareil in video/texture_linux.h,
// Adaptateur in video/capture_script_linux.h, the others private to the
// stand-in capture.
#pragma once

#include <cstdint>

namespace video {

struct Texture;     // ID3D11Texture2D
struct Appareil;    // ID3D11Device
struct Contexte;    // ID3D11DeviceContext
struct Adaptateur;  // IDXGIAdapter1
struct Sortie;      // IDXGIOutput1
struct Duplication; // IDXGIOutputDuplication

// Same layout as the Windows RECT (LONG is 32 bits there).
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Same layout as POINT.
struct Point {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Same layout as DXGI_OUTDUPL_MOVE_RECT (24 bytes): the region now at
// DestinationRect came from SourcePoint.
struct RectDeplace {
  Point SourcePoint;
  Rect DestinationRect;
  friend bool operator==(const RectDeplace&, const RectDeplace&) = default;
};

// Same layout as DXGI_RATIONAL.
struct Rationnel {
  std::uint32_t Numerator = 0, Denominator = 0;
  friend bool operator==(const Rationnel&, const Rationnel&) = default;
};

static_assert(sizeof(Rect) == 16 && sizeof(RectDeplace) == 24 && sizeof(Rationnel) == 8);

}  // namespace video

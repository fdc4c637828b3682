/*
 * Runs the real engine against a Direct3D device, or a null one when none can be created, and
 * expects a refusal that leaves frames untouched.
 */
#include "video/rescaler_gpu.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>

#include <string>

#include "agent/journal_agent.h"
#include "support.h"

namespace {

TEST(GpuRescalerWindows, RefusesWithoutAVideoDevice) {
  ID3D11Device* p = nullptr;
  // Hardware is tried first, then the WARP software device; p stays null if both fail.
  for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    if (SUCCEEDED(D3D11CreateDevice(nullptr, type, nullptr, 0, nullptr, 0,
                                    D3D11_SDK_VERSION, &p, nullptr, nullptr)))
      break;
    p = nullptr;
  }
  // The journal may already hold text from earlier tests, so only what follows this offset is
  // examined.
  const std::size_t debut = test::lireFichier(cheminJournalAgent()).size();
  GpuRescaler r;
  r.init(reinterpret_cast<video::Appareil*>(p), 1920, 1080, 1280, 720);
  if (!p) {
    // Wine without a GPU gives no device: the null device is refused too.
    EXPECT_FALSE(r.configure());
    EXPECT_EQ(r.convertir(reinterpret_cast<video::Texture*>(0x1234)), reinterpret_cast<video::Texture*>(0x1234));
    return;
  }
  // Wine's devices have no video processor.
  EXPECT_FALSE(r.configure());
  const std::string journal = test::lireFichier(cheminJournalAgent()).substr(debut);
  EXPECT_NE(journal.find("rescaler: "), std::string::npos) << journal;
  // The address is invented: an unconfigured scaler must return it without reading through it.
  video::Texture* t = reinterpret_cast<video::Texture*>(0x1234);
  EXPECT_EQ(r.convertir(t), t);
  // The scaler lets go of the device before the test drops its own reference.
  r.liberer();
  p->Release();
}

}  // namespace

// The converter's COM token and Media Foundation objects, run under wine (no
// GPU there: the video processor itself is only compiled).
#include <windows.h>
#include <mfapi.h>

#include <gtest/gtest.h>

#include "video/convertisseur_nv12_windows.h"

namespace {

// Pairs startup with shutdown for one test and skips the shutdown if startup failed. Declare it
// before objects that use Media Foundation, so they are destroyed first.
struct MediaFoundation {
  MediaFoundation() { ok = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE)); }
  ~MediaFoundation() {
    if (ok) MFShutdown();
  }
  bool ok = false;
};

// The token starts with one reference, and the query and AddRef raise it to three. These COM
// references share a single hold on the place, given up with the ring pointer when the last one
// goes.
TEST(JetonDePlace, RepondSeulementAIUnknownEtTientLaPlace) {
  auto anneau = std::make_shared<anneau_images::Anneau<3>>();
  agent::JetonDePlace* j = agent::JetonDePlace::creer(anneau, 2);
  EXPECT_EQ(anneau->enCours[2].load(), 1);
  // A non-null start value shows that a refused query really clears the output.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(j->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(j->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  ASSERT_EQ(j->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<IUnknown*>(j));
  EXPECT_EQ(j->AddRef(), 3u);
  EXPECT_EQ(j->Release(), 2u);
  EXPECT_EQ(j->Release(), 1u);
  EXPECT_EQ(anneau->enCours[2].load(), 1);
  EXPECT_EQ(j->Release(), 0u);
  EXPECT_EQ(anneau->enCours[2].load(), 0);
  EXPECT_EQ(anneau.use_count(), 1);
}

TEST(JetonDePlace, UnEchantillonGardeLaPlaceJusquASaLiberation) {
  MediaFoundation mf;
  ASSERT_TRUE(mf.ok);
  auto anneau = std::make_shared<anneau_images::Anneau<3>>();
  IMFSample* s = nullptr;
  ASSERT_EQ(MFCreateSample(&s), S_OK);
  agent::JetonDePlace* j = agent::JetonDePlace::creer(anneau, 1);
  ASSERT_EQ(s->SetUnknown(agent::kJetonDePlace, j), S_OK);
  // The sample took its own reference in SetUnknown. Dropping the creator's one leaves the sample
  // alone holding the place.
  j->Release();
  EXPECT_EQ(anneau->enCours[1].load(), 1);
  // The encoder deletes the attribute from its outputs; here the sample goes.
  s->Release();
  EXPECT_EQ(anneau->enCours[1].load(), 0);
}

// Buffers are system memory, so this part of the engine works with a null device.
TEST(MoteurD3d11, TamponNv12GardeOuRelache) {
  MediaFoundation mf;
  ASSERT_TRUE(mf.ok);
  agent::MoteurD3d11 m(nullptr, {});
  std::uint8_t* p = m.ouvrirTampon(96);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 96; ++i) p[i] = static_cast<std::uint8_t>(i);
  // Closing without keeping must leave nothing to reopen, even though the buffer was filled.
  m.fermerTampon(false, 96);
  EXPECT_FALSE(m.tamponGarde());
  p = m.ouvrirTampon(96);
  ASSERT_NE(p, nullptr);
  p[95] = 0x5A;
  m.fermerTampon(true, 96);
  ASSERT_TRUE(m.tamponGarde());
  const std::uint8_t* d = nullptr;
  std::size_t n = 0;
  ASSERT_TRUE(m.ouvrirTamponGarde(&d, &n));
  EXPECT_EQ(n, 96u);
  EXPECT_EQ(d[95], 0x5A);
  m.fermerTamponGarde();
  // A zero length is refused with a null pointer, so callers must test the result before writing.
  EXPECT_EQ(m.ouvrirTampon(0), nullptr);
  // Without a device nothing of the GPU or staging path can be made.
  EXPECT_FALSE(m.creerTransit({16, 16}));
  bool c = true, a = true;
  std::int32_t t = 0;
  EXPECT_FALSE(m.initMoteurVideo({16, 16}, c, a, t));
  m.oublierTampon();
  EXPECT_FALSE(m.tamponGarde());
}

}  // namespace

// The real capture and GPU priority on the paths a system without desktop
// duplication or without the kernel thunks takes (wine shows both).
#include <windows.h>

#include <gtest/gtest.h>

#include "agent/displays.h"
#include "video/capture_dxgi.h"
#include "video/priorite_gpu_windows.h"

namespace {

using Issue = DxgiCapture::Issue;

void verifierEchec(DxgiCapture& c) {
  EXPECT_EQ(c.issue, Issue::erreur);
  EXPECT_LT(c.derniereErreur, 0);
  EXPECT_TRUE(c.aReconstruire());
  const std::int32_t code = c.derniereErreur;
  EXPECT_EQ(c.acquire(0), nullptr);
  EXPECT_EQ(c.issue, Issue::erreur);
  EXPECT_EQ(c.derniereErreur, code);
  EXPECT_EQ(c.frameHeld, 0);
  c.rendreTrame();
  EXPECT_FALSE(c.reprendreEcranEntier());
}

TEST(CaptureWindows, AdapterThatDoesNotExist) {
  DisplayInfo d;
  d.adapterIndex = 1000;
  DxgiCapture c;
  EXPECT_FALSE(c.init(d));
  verifierEchec(c);
  EXPECT_EQ(c.device, nullptr);
}

TEST(CaptureWindows, FirstDisplayOpensOrFailsCleanly) {
  // Without a duplication (wine has none) init fails with the system's code
  // and the capture only asks to be rebuilt; where duplication exists it
  // opens waiting for a frame.
  const auto ecrans = enumerateDisplays();
  DxgiCapture c;
  if (c.init(ecrans.empty() ? DisplayInfo{} : ecrans[0])) {
    EXPECT_EQ(c.issue, Issue::attente);
    EXPECT_EQ(c.derniereErreur, 0);
    EXPECT_NE(c.device, nullptr);
    EXPECT_GT(c.frequenceQpc, 0);
  } else {
    verifierEchec(c);
  }
}

TEST(PrioriteGpuWindows, MissingThunksAreReportedNotCalled) {
  for (const wchar_t* module : {L"kernel32.dll", L"orvane-module-absent.dll"}) {
    priorite_gpu::NoyauGdi noyau(module);
    EXPECT_FALSE(noyau.fonctionsAdaptateur());
    EXPECT_EQ(noyau.poserClasse(priorite_gpu::kClasseHaute), priorite_gpu::kStatusProcedureNotFound);
    std::uint32_t a = 0, t = 0;
    EXPECT_EQ(noyau.ouvrirParLuid(1, a), priorite_gpu::kStatusProcedureNotFound);
    EXPECT_EQ(noyau.typeAdaptateur(a, t), priorite_gpu::kStatusProcedureNotFound);
    noyau.fermer(a);

    priorite_gpu::EtatProcessus etat;
    const priorite_gpu::DescriptionAdaptateur carte{0x10de, 0x2204, 0, 0x42};
    int fil = 0;
    const auto s = priorite_gpu::poserAvec(&carte, 0, noyau, etat, [&] { return ++fil, 0; });
    EXPECT_EQ(s.lecture, 2);
    EXPECT_EQ(s.codeLecture, priorite_gpu::kStatusProcedureNotFound);
    EXPECT_EQ(fil, 0);
    EXPECT_FALSE(etat.hauteAccordee());
    EXPECT_EQ(priorite_gpu::ligneJournal(s),
              "priorite GPU : non posee \xE2\x80\x94 type illisible (fonction absente), adaptateur 10de:2204, "
              "drapeaux 0x0");
  }
}

TEST(PrioriteGpuWindows, NoAdapterNoDevice) {
  const auto s = priorite_gpu::poser(nullptr, nullptr);
  EXPECT_EQ(s.lecture, 1);
  EXPECT_EQ(s.codeLecture, static_cast<std::int32_t>(E_POINTER));
  EXPECT_EQ(s.statutFil, 0);
  EXPECT_EQ(priorite_gpu::ligneJournal(s), "priorite GPU : non posee \xE2\x80\x94 description illisible (0x80004003)");
}

}  // namespace

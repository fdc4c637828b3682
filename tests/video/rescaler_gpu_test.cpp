/*
 * Drives GpuRescaler through a fake engine that logs each setup step and can fail any of them.
 * init receives the device and sizes, configure tells whether scaling is ready, and convertir
 * returns either the scaled texture or the frame it was given. The tests thus pin down the order
 * of the steps, the log lines, and the rule that a scaler that cannot work hands the full-size
 * frame on instead of losing it.
 */
#include "video/rescaler_gpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/journal_agent.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {


// Kept outside the engine because the rescaler takes ownership of that one; the test can still
// change answers and read the log afterwards. It must outlive the rescaler.
struct Etat {
  std::vector<std::string> appels;
  std::int32_t hrVideoDevice = 0, hrEnumerateur = 0, hrProcesseur = 0, hrVue = 0;
  bool contexte = true, texture = true, relus = false, blitOk = true;
  int liberations = 0;
};

class MoteurFaux final : public rescaler::Moteur {
 public:
  explicit MoteurFaux(Etat& e) : e_(e) {}
  void prendre(video::Appareil*) override { e_.appels.push_back("prendre"); }
  std::int32_t videoDevice() override { e_.appels.push_back("videoDevice"); return e_.hrVideoDevice; }
  bool videoContext() override { e_.appels.push_back("videoContext"); return e_.contexte; }
  std::int32_t enumerateur(std::int32_t le, std::int32_t he, std::int32_t ls, std::int32_t hs) override {
    e_.appels.push_back("enumerateur " + std::to_string(le) + "x" + std::to_string(he) + "->" +
                        std::to_string(ls) + "x" + std::to_string(hs));
    return e_.hrEnumerateur;
  }
  std::int32_t processeur() override { e_.appels.push_back("processeur"); return e_.hrProcesseur; }
  bool traitementsAutomatiquesRelus() override { e_.appels.push_back("traitements"); return e_.relus; }
  bool textureSortie(std::int32_t, std::int32_t) override { e_.appels.push_back("texture"); return e_.texture; }
  std::int32_t vueSortie() override { e_.appels.push_back("vue"); return e_.hrVue; }
  video::Texture* blit(video::Texture*) override {
    e_.appels.push_back("blit");
    return e_.blitOk ? sortie() : nullptr;
  }
  // Counted apart from appels, so that releases do not disturb the expected sequence of setup
  // steps.
  void liberer() override { e_.liberations += 1; }
  // An invented address, as are those of the device and the frame below. They are only compared,
  // never dereferenced, and being distinct they show which texture came back.
  static video::Texture* sortie() { return reinterpret_cast<video::Texture*>(0x5000); }

 private:
  Etat& e_;
};

video::Appareil* appareil() { return reinterpret_cast<video::Appareil*>(0x1000); }
video::Texture* capture() { return reinterpret_cast<video::Texture*>(0x2000); }

// Setup runs once for a given device and set of sizes, and a repeated init adds no step. A failed
// blit affects that frame alone.
TEST(GpuRescaler, ConfiguresOnceAndScales) {
  Etat e;
  GpuRescaler r(std::make_unique<MoteurFaux>(e));
  const test::JournalDepuis journal;
  r.init(appareil(), 1920, 1080, 1280, 720);
  ASSERT_TRUE(r.configure());
  EXPECT_EQ(e.appels, (std::vector<std::string>{"prendre", "videoDevice", "videoContext",
                                                "enumerateur 1920x1080->1280x720", "processeur",
                                                "traitements", "texture", "vue"}));
  EXPECT_NE(journal.sansHorodatage().find(
                "rescaler: 1920x1080 -> 1280x720 \xE2\x80\x94 usage vitesse, traitements automatiques relus 0\r\n"),
            std::string::npos);
  r.init(appareil(), 1920, 1080, 1280, 720);
  EXPECT_EQ(e.appels.size(), 8u) << "the same device and sizes: nothing again";
  EXPECT_EQ(r.convertir(capture()), MoteurFaux::sortie());
  e.blitOk = false;
  EXPECT_EQ(r.convertir(capture()), capture()) << "a failing blit passes the frame on";

  // Another size or another device starts over.
  r.init(appareil(), 1920, 1080, 854, 480);
  EXPECT_TRUE(r.configure());
  // A full setup ends with enumerator, processor, automatic processing, texture and view, so the
  // enumerator is fifth from the end whether or not the device steps ran again.
  EXPECT_EQ(e.appels[e.appels.size() - 5], "enumerateur 1920x1080->854x480");
  // After a release, the scaler is unconfigured and frames pass through until another init.
  r.liberer();
  EXPECT_FALSE(r.configure());
  EXPECT_EQ(r.convertir(capture()), capture());
}

// Equal sizes, a null device, a zero width and a negative height are all turned away before the
// engine is touched. Nothing is logged, since none of them is a refusal by the hardware.
TEST(GpuRescaler, NothingToDoLeavesItUnconfiguredSilently) {
  struct Cas {
    video::Appareil* a;
    int le, he, ls, hs;
  } cas[] = {{appareil(), 1920, 1080, 1920, 1080}, {nullptr, 1920, 1080, 1280, 720},
             {appareil(), 0, 1080, 1280, 720}, {appareil(), 1920, 1080, 1280, -1}};
  for (const Cas& c : cas) {
    Etat e;
    GpuRescaler r(std::make_unique<MoteurFaux>(e));
    const test::JournalDepuis journal;
    r.init(c.a, c.le, c.he, c.ls, c.hs);
    EXPECT_FALSE(r.configure());
    EXPECT_TRUE(e.appels.empty());
    EXPECT_EQ(journal.sansHorodatage(), "");
  }
}

// Each row breaks one step and leaves the others working. Whichever step fails, configure is false
// and the frame comes back untouched. The enumerator and the processor share one message and
// differ only by their code, while the video context and the output texture fail without a line.
TEST(GpuRescaler, EachFailingStepMeansFullResolution) {
  struct Cas {
    const char* quoi;
    void (*regler)(Etat&);
    const char* ligne;  // nullptr: silent
  } cas[] = {
      {"video device", [](Etat& e) { e.hrVideoDevice = static_cast<std::int32_t>(0x80004002u); },
       "rescaler: ID3D11VideoDevice indisponible \xE2\x80\x94 pleine resolution\r\n"},
      {"video context", [](Etat& e) { e.contexte = false; }, nullptr},
      {"enumerator", [](Etat& e) { e.hrEnumerateur = static_cast<std::int32_t>(0x80070057u); },
       "rescaler: processeur video refuse en usage vitesse (0x80070057) \xE2\x80\x94 pleine resolution\r\n"},
      {"processor", [](Etat& e) { e.hrProcesseur = static_cast<std::int32_t>(0x887A0004u); },
       "rescaler: processeur video refuse en usage vitesse (0x887a0004) \xE2\x80\x94 pleine resolution\r\n"},
      {"output texture", [](Etat& e) { e.texture = false; }, nullptr},
      {"output view", [](Etat& e) { e.hrVue = static_cast<std::int32_t>(0x80004005u); },
       "rescaler: sortie du processeur video refusee (0x80004005) \xE2\x80\x94 pleine resolution\r\n"},
  };
  for (const Cas& c : cas) {
    Etat e;
    c.regler(e);
    GpuRescaler r(std::make_unique<MoteurFaux>(e));
    const test::JournalDepuis journal;
    r.init(appareil(), 1920, 1080, 1280, 720);
    EXPECT_FALSE(r.configure()) << c.quoi;
    EXPECT_EQ(r.convertir(capture()), capture()) << c.quoi;
    EXPECT_EQ(journal.sansHorodatage(), c.ligne ? std::string(c.ligne) : std::string()) << c.quoi;
    // The count is taken after the first failure, so only releases made by the second init can
    // raise it. Without them, objects from a half-finished setup would pile up at each retry.
    const int avant = e.liberations;
    r.init(appareil(), 1920, 1080, 1280, 720);  // tried again: what was made is released first
    EXPECT_GT(e.liberations, avant) << c.quoi;
  }
}

}  // namespace

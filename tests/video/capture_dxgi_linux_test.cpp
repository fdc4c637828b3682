// The Linux stand-in of the capture, driven by its script: the outcomes a
// session must handle, and the frame contract (pixels, poisoning, regions).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/journal_agent.h"
#include "support.h"
#include "video/bureau_synthetique_linux.h"
#include "video/capture_dxgi.h"
#include "video/capture_script_linux.h"
#include "video/composition_linux.h"
#include "video/texture_linux.h"

namespace {

using capture_script::Genre;
using capture_script::Metadonnees;
using capture_script::Trame;
using Issue = DxgiCapture::Issue;
using video::Rect;

// The script is state shared by the whole process, so it is reset before and after each test. It
// is given the address of the horloge member, and TearDown resets it while that member still
// exists.
class CaptureLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_script::reinitialiser();
    capture_script::ecranUnique(64, 32);
    capture_script::horloge(&horloge);
  }
  void TearDown() override { capture_script::reinitialiser(); }

  // at(0) throws on an empty list, so a failed enumeration shows up as a test failure and not as a
  // read out of bounds.
  DisplayInfo premier() { return enumerateDisplays().at(0); }

  // An opened capture whose opening frame was already taken and given back.
  void ouvrir(DxgiCapture& c) {
    // The first frame after an opening is reported as the whole screen whatever the script says.
    // Using it up here lets the tests that follow see the regions they script.
    ASSERT_TRUE(c.init(premier()));
    capture_script::ajouter(Trame{});
    ASSERT_NE(c.acquire(0), nullptr);
    c.rendreTrame();
  }

  // Takes the moved regions first and the dirty ones second, the order in which the capture lists
  // them in rects. The last argument chooses how reading that metadata goes.
  static Trame image(std::vector<video::RectDeplace> d, std::vector<Rect> s,
                     Metadonnees m = Metadonnees::exactes) {
    Trame t;
    t.deplaces = std::move(d);
    t.sales = std::move(s);
    t.metadonnees = m;
    return t;
  }

  test::HorlogeManuelle horloge;
};

// Packs the B, G, R, A bytes into 0xAARRGGBB. With B = 5, G = 7, R = 1 and A = 0xFF the result is
// 0xFF010705. It reads through lirePixels, so a texture already given back throws here instead of
// yielding old pixels.
std::uint32_t pixel(const video::Texture& t, int x, int y) {
  const std::uint8_t* p = video::lirePixels(t) + static_cast<std::size_t>(y) * t.pas + 4 * x;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

TEST_F(CaptureLinux, InitTakesTheScriptedAdapterAndDisplay) {
  capture_script::rafraichissement({144000, 1001});
  DxgiCapture c;
  const DisplayInfo d = premier();
  ASSERT_TRUE(c.init(d));
  EXPECT_EQ(c.issue, Issue::attente);
  EXPECT_EQ(c.derniereErreur, 0);
  EXPECT_FALSE(c.aReconstruire());
  EXPECT_EQ(c.adapterLuid, 0x10000abcdull);
  // The rate stays a fraction, about 143.86 Hz here; rounding it to a whole number would lose the
  // 1001 divisor.
  EXPECT_EQ(c.refreshRate, (video::Rationnel{144000, 1001}));
  EXPECT_EQ(c.frequenceQpc, 10000000);
  EXPECT_EQ(c.width, 64);
  EXPECT_EQ(c.height, 32);
  EXPECT_EQ(c.desktop, d.desktop);
  EXPECT_EQ(c.imageDepuisOuverture, 0);
  ASSERT_NE(c.device, nullptr);
  // In this Linux build the device pointer leads to a video::Appareil, which lets the test read
  // what init set on it.
  const auto* appareil = reinterpret_cast<const video::Appareil*>(c.device);
  EXPECT_EQ(appareil->luid, 0x10000abcdull);
  EXPECT_TRUE(appareil->multifilProtege);
  // A hardware render adapter: HIGH asked and the device thread raised.
  EXPECT_TRUE(priorite_gpu::renduMateriel(c.prioriteGpu));
  EXPECT_EQ(appareil->prioriteFil, 7);
  EXPECT_EQ(capture_script::compteurs().derniereClasse, 4);
}

// The system refusing a frame back means the duplication is gone: the next
// acquire says so at once instead of taking another frame.
TEST_F(CaptureLinux, RefusedGiveBackAsksForARebuild) {
  const struct {
    std::int32_t code;
    Issue issue;
  } cas[] = {{video::hr::kAccessLost, Issue::accesPerdu}, {video::hr::kInvalidCall, Issue::erreur}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.code);
    DxgiCapture c;
    ouvrir(c);
    capture_script::ajouter(Trame{});
    ASSERT_NE(c.acquire(0), nullptr);
    // The order matters: a frame is held, its release is set to fail, then another is queued.
    // acquire gives back the held frame before it takes the next, meets the failure and stops
    // there, which is why the queued frame is still waiting.
    capture_script::echecRendu(k.code);
    capture_script::ajouter(Trame{});
    EXPECT_EQ(c.acquire(0), nullptr);
    EXPECT_EQ(c.issue, k.issue);
    EXPECT_EQ(c.derniereErreur, k.code);
    EXPECT_TRUE(c.aReconstruire());
    EXPECT_EQ(capture_script::enAttente(), 1u);  // the next frame was not taken
    EXPECT_EQ(c.frameHeld, 0);
    // Empties the queue of the frame left there, so that the next round again counts exactly one
    // waiting.
    capture_script::reinitialiser();
    capture_script::ecranUnique(64, 32);
  }
}

TEST_F(CaptureLinux, InitFailuresLeaveAnErrorToRebuildFrom) {
  struct Cas {
    const char* nom;
    // Runs on a description that was valid when enumerated, then spoils either the description or
    // the script behind it. This is the case of a display that changes between enumeration and
    // init.
    std::function<void(DisplayInfo&)> preparer;
    std::int32_t code;
  } cas[] = {
      {"adaptateur absent", [](DisplayInfo& d) { d.adapterIndex = 3; }, video::hr::kNotFound},
      {"sortie absente", [](DisplayInfo& d) { d.outputIndex = 1; }, video::hr::kNotFound},
      {"sortie detachee",
       [](DisplayInfo& d) {
         // The output exists but is not attached, and this must give kUnsupported; an index that
         // leads to no adapter or output gives kNotFound.
         video::Adaptateur a;
         a.affichage = {true, 5, {{false, {0, 0, 64, 32}}}};
         capture_script::adaptateurs({a});
         d.outputIndex = 0;
       },
       video::hr::kUnsupported},
      {"peripherique refuse",
       [](DisplayInfo&) { capture_script::echecInit(1, static_cast<std::int32_t>(0x887A0004u)); },
       static_cast<std::int32_t>(0x887A0004u)},
      {"duplication refusee",
       [](DisplayInfo&) { capture_script::echecDuplication(1, static_cast<std::int32_t>(0x80070005u)); },
       static_cast<std::int32_t>(0x80070005u)},
  };
  for (const Cas& k : cas) {
    SCOPED_TRACE(k.nom);
    capture_script::reinitialiser();
    capture_script::ecranUnique(64, 32);
    DisplayInfo d = premier();
    k.preparer(d);
    DxgiCapture c;
    EXPECT_FALSE(c.init(d));
    EXPECT_EQ(c.issue, Issue::erreur);
    EXPECT_EQ(c.derniereErreur, k.code);
    EXPECT_TRUE(c.aReconstruire());
    // Acquiring after a failed init must return null and keep the first error code, so a caller
    // can still report why the opening failed.
    EXPECT_EQ(c.acquire(0), nullptr);
    EXPECT_EQ(c.derniereErreur, k.code);
  }
}

TEST_F(CaptureLinux, OpeningFrameIsTheWholeScreenThenScriptedRegions) {
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  // A pointer-only frame with a small dirty rectangle is the hardest opening frame: it must still
  // count as a new image covering the whole screen, because the reader has no earlier image to
  // build on.
  Trame seulementPointeur;
  seulementPointeur.pointeurSeul = true;
  seulementPointeur.sales = {Rect{1, 1, 2, 2}};
  capture_script::ajouter(seulementPointeur);
  // Moves the clock after init, so the frame's time must be that of the frame and not that of the
  // opening.
  horloge.avancer(std::chrono::microseconds(250));
  video::Texture* t = c.acquire(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(c.issue, Issue::image);
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 64, 32}}));
  EXPECT_EQ(c.sansNouvelleImage, 0);
  EXPECT_EQ(c.imageDepuisOuverture, 1);
  EXPECT_EQ(c.frameHeld, 1);
  const auto depuis = horloge.maintenant().time_since_epoch();
  EXPECT_EQ(c.instantImageUs,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(depuis).count()));
  // The default painting: B = x, G = y, R = acquisition number.
  EXPECT_EQ(t->largeur, 64);
  EXPECT_EQ(t->hauteur, 32);
  EXPECT_GE(t->pas, 64 * 4);
  EXPECT_EQ(pixel(*t, 5, 7), 0xFF010705u);

  // A move has a source point and a destination rectangle. Only the destination is expected in
  // rects, since those are the pixels that changed, and it comes before the dirty rectangles.
  capture_script::ajouter(image({{{0, 0}, {10, 0, 20, 10}}}, {Rect{0, 20, 5, 25}, Rect{30, 0, 40, 4}}));
  ASSERT_NE(c.acquire(0), nullptr);
  EXPECT_EQ(c.rects, (std::vector<Rect>{{10, 0, 20, 10}, {0, 20, 5, 25}, {30, 0, 40, 4}}));
}

TEST_F(CaptureLinux, FramesCarryWhatTheScriptSays) {
  DxgiCapture c;
  ouvrir(c);
  // The answer whenever the regions are missing or cannot be read: repainting too much is correct,
  // while an empty list would hide a change. A size that is merely underestimated must still give
  // the exact regions.
  const Rect plein{0, 0, 64, 32};
  struct Cas {
    const char* nom;
    Trame t;
    std::vector<Rect> rects;
    std::uint8_t sansNouvelle;
  } cas[] = {
      {"image sans region", image({}, {}), {plein}, 0},
      {"sales seulement", image({}, {Rect{1, 2, 3, 4}}), {{1, 2, 3, 4}}, 0},
      {"taille sous-estimee", image({{{1, 1}, {2, 2, 3, 3}}}, {Rect{4, 4, 5, 5}, Rect{6, 6, 7, 7}}, Metadonnees::tailleSousEstimee),
       {{2, 2, 3, 3}, {4, 4, 5, 5}, {6, 6, 7, 7}}, 0},
      {"toujours trop petit", image({}, {Rect{1, 2, 3, 4}}, Metadonnees::toujoursTropPetit), {plein}, 0},
      {"deplaces illisibles", image({{{1, 1}, {2, 2, 3, 3}}}, {}, Metadonnees::echecDeplaces), {plein}, 0},
      {"sales illisibles", image({}, {Rect{1, 2, 3, 4}}, Metadonnees::echecSales), {plein}, 0},
  };
  for (Cas& k : cas) {
    SCOPED_TRACE(k.nom);
    // The count of accumulated images must come through even in the cases where the region
    // metadata fails.
    k.t.accumulees = 3;
    capture_script::ajouter(k.t);
    ASSERT_NE(c.acquire(0), nullptr);
    EXPECT_EQ(c.rects, k.rects);
    EXPECT_EQ(c.sansNouvelleImage, k.sansNouvelle);
    EXPECT_EQ(c.imagesAccumulees, 3u);
  }
}

// Paints a red image, then sends a frame in which only the pointer moved. The last pixel must
// still be red, with no region and a time of 0. The opening frame has to be used up first, or the
// pointer frame would count as a full image.
TEST_F(CaptureLinux, PointerOnlyFrameKeepsTheImageAndHasNoTime) {
  DxgiCapture c;
  ouvrir(c);
  Trame rouge;
  rouge.peindre = [](video::Texture& t) {
    for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
      t.pixels[i] = 0;
      t.pixels[i + 1] = 0;
      t.pixels[i + 2] = 0xFF;
      t.pixels[i + 3] = 0xFF;
    }
  };
  capture_script::ajouter(rouge);
  ASSERT_NE(c.acquire(0), nullptr);
  Trame pointeur;
  pointeur.pointeurSeul = true;
  pointeur.tempsQpc = 123456789;  // ignored: a pointer-only frame has no time
  capture_script::ajouter(pointeur);
  video::Texture* t = c.acquire(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(c.sansNouvelleImage, 1);
  EXPECT_TRUE(c.rects.empty());
  EXPECT_EQ(c.instantImageUs, 0u);
  EXPECT_EQ(pixel(*t, 63, 31), 0xFFFF0000u);
}

TEST_F(CaptureLinux, PresentationTimeFromScriptedTicks) {
  // Set before the capture opens. At 3,000,000 ticks a second, 4,500,001 ticks are 1,500,000.33
  // microseconds, and the fraction is dropped.
  capture_script::frequenceQpc(3000000);
  DxgiCapture c;
  ouvrir(c);
  Trame t;
  t.tempsQpc = 4500001;
  capture_script::ajouter(t);
  ASSERT_NE(c.acquire(0), nullptr);
  EXPECT_EQ(c.instantImageUs, 1500000u);
}

TEST_F(CaptureLinux, FrameGivenBackIsPoisoned) {
  DxgiCapture c;
  ouvrir(c);
  capture_script::ajouter(Trame{});
  video::Texture* a = c.acquire(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NO_THROW(video::lirePixels(a));
  c.rendreTrame();
  // The pointer still leads to a live texture object, so a late read is caught as a logic_error
  // and not left as undefined behaviour.
  EXPECT_THROW(video::lirePixels(a), std::logic_error);
  EXPECT_EQ(c.frameHeld, 0);

  // The next acquisition gives back the frame still held, poisoning it too,
  // and never hands out a texture a stale reader may still hold.
  capture_script::ajouter(Trame{});
  capture_script::ajouter(Trame{});
  video::Texture* b = c.acquire(0);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  video::Texture* d = c.acquire(0);
  ASSERT_NE(d, nullptr);
  EXPECT_THROW(video::lirePixels(b), std::logic_error);
  EXPECT_THROW(video::lirePixels(a), std::logic_error);
  EXPECT_NO_THROW(video::lirePixels(d));
}

TEST_F(CaptureLinux, GivingBackTwiceReleasesOnce) {
  DxgiCapture c;
  ouvrir(c);
  // Read after ouvrir, which has already given one frame back. Both names of the release are then
  // called, and the second must find nothing held.
  const int avant = capture_script::compteurs().rendues;
  capture_script::ajouter(Trame{});
  ASSERT_NE(c.acquire(0), nullptr);
  c.rendreTrame();
  c.releaseFrame();
  EXPECT_EQ(capture_script::compteurs().rendues, avant + 1);
}

TEST_F(CaptureLinux, WholeScreenRequestOnlyWithoutHeldFrame) {
  DxgiCapture c;
  ouvrir(c);
  capture_script::ajouter(image({}, {Rect{1, 1, 2, 2}}));
  ASSERT_NE(c.acquire(0), nullptr);
  const int ouvertures = capture_script::compteurs().ouvertures;
  // Reopening while a frame is held would pull it from under its reader, so the request is refused
  // and changes nothing: same number of openings, frame still held.
  EXPECT_FALSE(c.reprendreEcranEntier());
  EXPECT_EQ(capture_script::compteurs().ouvertures, ouvertures);
  // Still 1 after two frames since the opening, so it tells whether an image has come and does not
  // count them.
  EXPECT_EQ(c.imageDepuisOuverture, 1);
  EXPECT_EQ(c.frameHeld, 1);

  c.rendreTrame();
  ASSERT_TRUE(c.reprendreEcranEntier());
  EXPECT_EQ(capture_script::compteurs().ouvertures, ouvertures + 1);
  EXPECT_EQ(c.imageDepuisOuverture, 0);
  // Scripts a tiny dirty rectangle on purpose: the first frame after a reopening must ignore it
  // and report the whole screen.
  capture_script::ajouter(image({}, {Rect{1, 1, 2, 2}}));
  ASSERT_NE(c.acquire(0), nullptr);
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 64, 32}}));

  // A reopening that fails ends the capture.
  c.rendreTrame();
  capture_script::echecDuplication(3, video::hr::kAccessLost);
  EXPECT_FALSE(c.reprendreEcranEntier());
  EXPECT_EQ(c.issue, Issue::erreur);
  EXPECT_EQ(c.derniereErreur, video::hr::kAccessLost);
  EXPECT_TRUE(c.aReconstruire());
  EXPECT_EQ(c.acquire(0), nullptr);
}

TEST_F(CaptureLinux, FailedAcquisitions) {
  struct Cas {
    const char* nom;
    Trame t;
    Issue issue;
    std::int32_t code;  // 0: derniereErreur unchanged
    // Is 1 in the case without texture: the system did hand over a frame, so it must be given back
    // even though acquire returned null.
    std::uint8_t tenue;
  } cas[] = {
      {"attente", Trame{Genre::attente}, Issue::attente, 0, 0},
      {"acces perdu", Trame{Genre::accesPerdu}, Issue::accesPerdu, video::hr::kAccessLost, 0},
      {"erreur par defaut", Trame{Genre::erreur}, Issue::erreur, video::hr::kEFail, 0},
      {"erreur choisie", Trame{Genre::erreur, static_cast<std::int32_t>(0x887A0007u)}, Issue::erreur,
       static_cast<std::int32_t>(0x887A0007u), 0},
      {"sans texture", Trame{Genre::sansTexture}, Issue::erreur, video::hr::kEPointer, 1},
  };
  for (const Cas& k : cas) {
    SCOPED_TRACE(k.nom);
    DxgiCapture c;
    ouvrir(c);
    // A marker value. A timeout is not an error and must leave it in place, whereas the other
    // outcomes overwrite it with their own code.
    c.derniereErreur = 0x1234;
    capture_script::ajouter(k.t);
    EXPECT_EQ(c.acquire(0), nullptr);
    EXPECT_EQ(c.issue, k.issue);
    EXPECT_EQ(c.derniereErreur, k.code ? k.code : 0x1234);
    EXPECT_EQ(c.aReconstruire(), k.issue != Issue::attente);
    EXPECT_EQ(c.frameHeld, k.tenue);
    EXPECT_TRUE(c.rects.empty());
    // A frame held without texture is given back like any other.
    const int rendues = capture_script::compteurs().rendues;
    c.rendreTrame();
    EXPECT_EQ(capture_script::compteurs().rendues, rendues + k.tenue);
  }
}

TEST_F(CaptureLinux, TimeoutThenNormalFrame) {
  DxgiCapture c;
  ouvrir(c);
  c.derniereErreur = 77;
  EXPECT_EQ(c.acquire(0), nullptr);  // nothing queued, no wait
  EXPECT_EQ(c.issue, Issue::attente);
  EXPECT_EQ(c.derniereErreur, 77);
  capture_script::ajouter(Trame{});
  EXPECT_NE(c.acquire(0), nullptr);
  EXPECT_EQ(c.issue, Issue::image);
}

TEST_F(CaptureLinux, WaitingAcquisitionWakesOnAQueuedFrame) {
  DxgiCapture c;
  ouvrir(c);
  video::Texture* t = nullptr;
  // The frame may be queued before or after the thread starts to wait, and both orders must work.
  // The 60 seconds are only a ceiling. t and c are read after join, which makes the thread's
  // writes visible here.
  std::thread video([&] { t = c.acquire(60000); });
  capture_script::ajouter(Trame{});
  video.join();
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(c.issue, Issue::image);
}

TEST_F(CaptureLinux, CursorDrawnOnACopyWhenAsked) {
  capture_script::curseur({true, {-4, 10}, {2, 2}});
  DxgiCapture c;
  ouvrir(c);
  c.drawCursor = 1;
  capture_script::ajouter(Trame{});
  video::Texture* t = c.acquire(0);
  ASSERT_NE(t, nullptr);
  // x = -4 - 0 - 2 = -6, y = 10 - 0 - 2 = 8: a 12-pixel square from (-6, 8).
  EXPECT_EQ(pixel(*t, 0, 8), capture_script::kCouleurCurseur);
  // The square ends before x = -6 + 12 = 6 and y = 8 + 12 = 20, so (5, 19) is its last pixel, and
  // (6, 8) and (0, 20) are just outside. The part left of the screen is clipped.
  EXPECT_EQ(pixel(*t, 5, 19), capture_script::kCouleurCurseur);
  EXPECT_NE(pixel(*t, 6, 8), capture_script::kCouleurCurseur);
  EXPECT_NE(pixel(*t, 0, 7), capture_script::kCouleurCurseur);
  EXPECT_NE(pixel(*t, 0, 20), capture_script::kCouleurCurseur);

  // Beyond the right edge: the copy is handed out without cursor.
  capture_script::curseur({true, {70, 10}, {0, 0}});
  capture_script::ajouter(Trame{});
  video::Texture* u = c.acquire(0);
  // The copy is one texture used again for each frame, so an earlier pointer to it shows the new
  // image. Row 10 lay under the previous cursor, so the loop below would also find pixels left
  // over from it.
  ASSERT_EQ(u, t);
  for (int x = 0; x < 64; ++x) EXPECT_NE(pixel(*u, x, 10), capture_script::kCouleurCurseur);

  // Without the option the frame itself travels, untouched.
  c.drawCursor = 0;
  capture_script::curseur({true, {5, 5}, {0, 0}});
  capture_script::ajouter(Trame{});
  video::Texture* v = c.acquire(0);
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v, t);
  // The cursor would start at this pixel. Finding the default painting there, with the texture
  // number in red, shows that the frame came through without it.
  EXPECT_EQ(pixel(*v, 5, 5), 0xFF000505u | (static_cast<std::uint32_t>(v->numero & 0xFF) << 16));
}

TEST_F(CaptureLinux, SoftwareAdapterAfterHardwareGivesTheClassBack) {
  video::Adaptateur materiel, logiciel;
  materiel.affichage = {true, 1, {{true, {0, 0, 64, 32}}}};
  logiciel.affichage = {true, 2, {{true, {64, 0, 128, 32}}}};
  // Makes the second adapter a software one. It is opened after the hardware adapter and while
  // that capture is still alive, so the raised class is in force when init has to lower it.
  logiciel.typeNoyau = 5;
  capture_script::adaptateurs({materiel, logiciel});
  const auto ecrans = enumerateDisplays();
  ASSERT_EQ(ecrans.size(), 2u);
  DxgiCapture a;
  ASSERT_TRUE(a.init(ecrans[0]));
  DxgiCapture b;
  ASSERT_TRUE(b.init(ecrans[1]));
  EXPECT_EQ(b.prioriteGpu.classeRendue, 1);
  EXPECT_EQ(capture_script::compteurs().derniereClasse, 2);
  EXPECT_EQ(reinterpret_cast<const video::Appareil*>(b.device)->prioriteFil, 0);
  EXPECT_EQ(b.adapterLuid, 2u);
}

TEST_F(CaptureLinux, MissingMultithreadProtectionIsLoggedNotFatal) {
  capture_script::multifil(false);
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  EXPECT_FALSE(reinterpret_cast<const video::Appareil*>(c.device)->multifilProtege);
  // Searches the journal for the line instead of comparing the whole file, which may hold other
  // entries. The text must match to the byte, including the UTF-8 dash and the CRLF ending.
  const std::string journal = test::lireFichier(cheminJournalAgent());
  EXPECT_NE(journal.find("capture: protection multifil du peripherique indisponible \xE2\x80\x94 acces concurrents "
                         "a l'encodeur non serialises\r\n"),
            std::string::npos);
}

TEST_F(CaptureLinux, SecondInitGivesTheHeldFrameBackFirst) {
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  capture_script::ajouter(Trame{});
  video::Texture* t = c.acquire(0);
  ASSERT_NE(t, nullptr);
  const int rendues = capture_script::compteurs().rendues;
  ASSERT_TRUE(c.init(premier()));
  EXPECT_EQ(c.frameHeld, 0);
  EXPECT_EQ(capture_script::compteurs().rendues, rendues + 1);
  capture_script::ajouter(Trame{});
  EXPECT_NE(c.acquire(0), nullptr);
  // A second init is a new opening, so its first frame covers the whole screen again.
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 64, 32}}));
}

TEST_F(CaptureLinux, DestroyedCaptureGivesItsFrameBack) {
  const int rendues = capture_script::compteurs().rendues;
  {
    // The inner block makes the destructor run before the counters are read again. The frame is
    // deliberately still held when the block ends.
    DxgiCapture c;
    ASSERT_TRUE(c.init(premier()));
    capture_script::ajouter(Trame{});
    ASSERT_NE(c.acquire(0), nullptr);
    EXPECT_EQ(capture_script::compteurs().capturesVivantes, 1);
  }
  EXPECT_EQ(capture_script::compteurs().rendues, rendues + 1);
  EXPECT_EQ(capture_script::compteurs().capturesVivantes, 0);
}

// The desktop composing on its own: frames handed over as the duplication
// does, without painting or copying on the acquiring thread.
class CaptureComposee : public CaptureLinux {
 protected:
  // The base comes first because it installs the manual clock that the next line removes; in the
  // other order the manual clock would stay.
  void SetUp() override {
    CaptureLinux::SetUp();
    capture_script::horloge(nullptr);
  }
  // In manual mode an image is composed when the test calls presenter, so the tests decide exactly
  // how many pile up between two acquisitions. The witness notes the number of each painted image
  // in peintes, a member it reaches through this.
  void composerALaMain(std::shared_ptr<const capture_script::Scene> scene = bureau_synthetique::scene()) {
    capture_script::Composition c;
    c.scene = std::move(scene);
    c.manuelle = true;
    c.temoin = [this](const video::Texture&, std::uint64_t n) { peintes.push_back(n); };
    capture_script::composer(std::move(c));
  }
  static std::vector<std::uint8_t> image(std::uint64_t n) {
    video::Texture t;
    video::dimensionner(t, 64, 32);
    bureau_synthetique::peindre(t, n);
    return t.pixels;
  }
  // Both ends are included and the rectangles stay in image order, without merging. salesDe(1, 3)
  // is what a reader holding image 0 must repaint to reach image 3.
  static std::vector<Rect> salesDe(std::uint64_t de, std::uint64_t a) {
    std::vector<Rect> r;
    for (std::uint64_t n = de; n <= a; ++n)
      for (const Rect& s : bureau_synthetique::changements(n, 64, 32)) r.push_back(s);
    return r;
  }
  std::vector<std::uint64_t> peintes;
};

TEST_F(CaptureComposee, TheLatestImageComesWithWhatPiledUpSinceThePreviousFrame) {
  composerALaMain();
  // The same call succeeds once a capture is open. The first image composed then is number 0, so
  // this refused call used up no number.
  EXPECT_FALSE(capture_script::presenter());  // nobody watches: nothing composes
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  EXPECT_EQ(c.acquire(0), nullptr);
  EXPECT_EQ(c.issue, Issue::attente);

  ASSERT_TRUE(capture_script::presenter());
  video::Texture* t = c.acquire(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->image, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(video::lirePixels(t), video::lirePixels(t) + t->pixels.size()), image(0));
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 64, 32}}));
  EXPECT_EQ(c.imagesAccumulees, 1u);
  EXPECT_EQ(c.sansNouvelleImage, 0);
  const std::uint64_t premierInstant = c.instantImageUs;
  EXPECT_GT(premierInstant, 0u);

  // Three refreshes while the frame is held: one frame, the latest image,
  // three updates and all their rectangles, in order.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(capture_script::presenter());
  // Gives image 0 back and jumps straight to image 3. Images 1 and 2 are not handed over, but
  // their rectangles are, since the reader needs them to catch up.
  t = c.acquire(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->image, 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(video::lirePixels(t), video::lirePixels(t) + t->pixels.size()), image(3));
  EXPECT_EQ(c.imagesAccumulees, 3u);
  EXPECT_EQ(c.rects, salesDe(1, 3));
  // Equality is allowed because two images can fall within the same microsecond.
  EXPECT_GE(c.instantImageUs, premierInstant);

  // Nothing new: the wait runs out.
  EXPECT_EQ(c.acquire(0), nullptr);
  EXPECT_EQ(c.issue, Issue::attente);
  EXPECT_EQ(peintes, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(capture_script::bilanComposition().images, 4u);
}

TEST_F(CaptureComposee, TooManyRectanglesMakeTheWholeScreenAndAReopeningStartsWhole) {
  composerALaMain();
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  ASSERT_TRUE(capture_script::presenter());
  ASSERT_NE(c.acquire(0), nullptr);
  // With at least one rectangle per image, this many images bring the list to its limit. The
  // single whole-screen rectangle then replaces the list, while the count of accumulated images
  // stays exact.
  const std::size_t beaucoup = capture_script::Compositeur::kSalesMax;  // at least one rectangle each
  for (std::size_t i = 0; i < beaucoup; ++i) ASSERT_TRUE(capture_script::presenter());
  ASSERT_NE(c.acquire(0), nullptr);
  EXPECT_EQ(c.imagesAccumulees, beaucoup);
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 64, 32}}));

  ASSERT_TRUE(capture_script::presenter());
  // The frame must go back first, since a whole-screen request is refused while one is held. One
  // image is presented before the reopening and one after, and the result must still be a single
  // full rectangle.
  c.rendreTrame();
  ASSERT_TRUE(c.reprendreEcranEntier());
  ASSERT_TRUE(capture_script::presenter());
  ASSERT_NE(c.acquire(0), nullptr);
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 64, 32}}));
}

TEST_F(CaptureComposee, AGivenBackFrameIsPoisonedAndRestsBeforeItIsPaintedAgain) {
  composerALaMain();
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  ASSERT_TRUE(capture_script::presenter());
  video::Texture* a = c.acquire(0);
  ASSERT_NE(a, nullptr);
  c.rendreTrame();
  EXPECT_THROW(video::lirePixels(a), std::logic_error);
  // The composing step poisons it; the next images are painted elsewhere.
  for (std::size_t i = 0; i < capture_script::Compositeur::kQuarantaine; ++i) {
    ASSERT_TRUE(capture_script::presenter());
    video::Texture* b = c.acquire(0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // Looks at the bytes directly because lirePixels refuses this texture. They must be 0xDD from
    // end to end in each round; other bytes would mean that it had been painted again too early.
    EXPECT_TRUE(std::all_of(a->pixels.begin(), a->pixels.end(), [](std::uint8_t o) { return o == 0xDD; }));
    EXPECT_THROW(video::lirePixels(a), std::logic_error);
    c.rendreTrame();
  }
}

// A scene that changes only in its first image: no update, no frame.
class SceneImmobile final : public capture_script::Scene {
 public:
  void peindre(video::Texture& t, std::uint64_t) const override {
    std::fill(t.pixels.begin(), t.pixels.end(), std::uint8_t{0x40});
  }
  // Leaves the list empty for any image number, which is how a scene says that nothing moved.
  void changements(std::uint64_t, std::int32_t, std::int32_t, std::vector<Rect>&) const override {}
};

TEST_F(CaptureComposee, AStillDesktopPresentsNothingAndTheWaitRunsOut) {
  composerALaMain(std::make_shared<SceneImmobile>());
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  ASSERT_TRUE(capture_script::presenter());
  ASSERT_NE(c.acquire(0), nullptr);
  // presenter still returns true and the image is still counted, but without a change it is
  // neither painted nor presented. Hence the totals below: 4 images, 1 presented, and only image 0
  // painted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(capture_script::presenter());
  EXPECT_EQ(c.acquire(0), nullptr);
  EXPECT_EQ(c.issue, Issue::attente);
  const auto b = capture_script::bilanComposition();
  EXPECT_EQ(b.images, 4u);
  EXPECT_EQ(b.presentees, 1u);
  EXPECT_EQ(peintes, (std::vector<std::uint64_t>{0}));
}

TEST_F(CaptureComposee, AQueuedFrameComesFirstAndWakesAWaitingAcquisition) {
  composerALaMain();
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  video::Texture* t = nullptr;
  std::thread video([&] { t = c.acquire(60000); });
  // No image is presented in this test, so the queued frame is the one thing that can end the
  // 60-second wait.
  capture_script::ajouter(Trame{});
  video.join();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->image, video::Texture::kSansImage);  // the script's default painting
  EXPECT_EQ(pixel(*t, 5, 7), 0xFF000705u | (static_cast<std::uint32_t>(t->numero & 0xFF) << 16));
}

// The composing thread at its display's rate, the acquiring thread beside
// it: every frame is exactly the image it says, numbers only go forward and
// the updates it counts are the images it skipped.
TEST_F(CaptureComposee, TheComposingThreadHandsOverEveryImageItPresents) {
  capture_script::rafraichissement({240, 1});
  capture_script::Composition comp;
  comp.scene = bureau_synthetique::scene();
  // Not manual this time: a separate thread composes at the 240 Hz set just above, so the test
  // cannot know which image it will get and must rely on the number each texture carries.
  capture_script::composer(std::move(comp));
  DxgiCapture c;
  ASSERT_TRUE(c.init(premier()));
  std::uint64_t precedente = 0;
  for (int i = 0; i < 30; ++i) {
    video::Texture* t = c.acquire(1000);
    ASSERT_NE(t, nullptr) << i << " " << DxgiCapture::nomIssue(c.issue);
    if (i > 0) {
      ASSERT_GT(t->image, precedente);
      // If image 5 is followed by image 8, the count must be 3: the two skipped and the one
      // received. The first frame has no predecessor to compare with.
      EXPECT_EQ(c.imagesAccumulees, t->image - precedente);
    }
    // Compared while the frame is still held; once given back, it could no longer be read.
    EXPECT_EQ(std::vector<std::uint8_t>(video::lirePixels(t), video::lirePixels(t) + t->pixels.size()),
              image(t->image)) << "image " << t->image;
    precedente = t->image;
    c.rendreTrame();
  }
  // A lower bound only: the 30 frames received were all different images, and the thread may have
  // presented others that were skipped.
  EXPECT_GE(capture_script::bilanComposition().presentees, 30u);
}

}  // namespace

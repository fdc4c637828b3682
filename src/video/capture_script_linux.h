// The script behind the Linux stand-ins of the display list, the GPU priority
// and the desktop capture. Process-wide, like the desktop it stands for: tests
// (and a development run) describe adapters, outputs and the frames to come;
// every DxgiCapture and enumerateDisplays() of the process reads it. All
// calls are thread-safe: a session's video thread acquires while a test
// thread queues frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/displays.h"
#include "port/horloge.h"
#include "agent/poignees.h"
#include "video/texture_linux.h"

namespace video {

// One scripted adapter: what DXGI would describe and what the kernel thunks
// would answer about it.
struct Adaptateur {
  affichage::DescriptionAdaptateur affichage;  // LUID, readable flag, outputs
  std::uint32_t vendeur = 0x10de;
  std::uint32_t peripherique = 0x2204;
  std::uint32_t drapeaux = 0;                  // DXGI_ADAPTER_FLAG bits
  bool thunks = true;                          // the three adapter thunks exist
  std::int32_t statutOuverture = 0;            // opening by LUID
  std::int32_t statutRequete = 0;              // the type query
  std::uint32_t typeNoyau = 1;                 // render supported, hardware
  std::int32_t statutClasse = 0;               // setting the process class
  std::int32_t statutFil = 0;                  // raising the device thread priority
};

}  // namespace video

namespace capture_script {

enum class Genre {
  image,        // a frame
  attente,      // the wait ran out (returned at once, without waiting)
  accesPerdu,   // DXGI_ERROR_ACCESS_LOST
  erreur,       // another acquisition failure (code, E_FAIL by default)
  sansTexture,  // a frame came but its resource is not a texture
};

// How the frame's metadata behave when read.
enum class Metadonnees {
  exactes,            // the announced size holds everything
  tailleSousEstimee,  // the first buffer is too small; the retry gets it all
  toujoursTropPetit,  // "more data" twice: the frame falls back to the whole screen
  echecDeplaces,      // reading the moved regions fails
  echecSales,         // reading the dirty rectangles fails
};

struct Trame {
  Genre genre = Genre::image;
  std::int32_t code = 0;            // failing HRESULT for erreur; 0 or a success code means E_FAIL
  bool pointeurSeul = false;        // no new desktop image, only the pointer moved
  std::uint32_t accumulees = 1;
  std::vector<video::RectDeplace> deplaces;
  std::vector<video::Rect> sales;
  Metadonnees metadonnees = Metadonnees::exactes;
  // Presentation time in performance-counter ticks; by default the injected
  // clock's time. Ignored for a pointer-only frame (its time is 0).
  std::optional<std::int64_t> tempsQpc;
  // Paints the new desktop image (the whole display, BGRA). By default every
  // pixel is B = x, G = y, R = the acquisition number, A = 255 (low bytes).
  // A pointer-only frame keeps the previous image.
  std::function<void(video::Texture&)> peindre;
};

struct Curseur {
  bool visible = false;
  video::Point ecran;       // virtual-desktop position of the pointer
  video::Point pointChaud;  // hotspot of the cursor image
};
// The stand-in's cursor image: an opaque square of this side and colour.
inline constexpr std::int32_t kCoteCurseur = 12;
inline constexpr std::uint32_t kCouleurCurseur = 0xFFFF00FFu;  // A R G B

struct Compteurs {
  int inits = 0;             // DxgiCapture::init calls
  int ouvertures = 0;        // duplication openings that succeeded
  int acquises = 0;          // frames handed out
  int rendues = 0;           // frames given back to the "system"
  int capturesVivantes = 0;  // DxgiCapture objects alive
  int classesPosees = 0;     // calls setting the process scheduling class
  std::int32_t derniereClasse = 0;
};

// Back to the default desktop: one adapter (LUID 0x00000001'0000abcd, hardware
// render) with one 1920x1080 output at the origin, 60/1 Hz, the system clock,
// performance counter at 10 MHz, no frames queued, no failures planned, no
// cursor, multithread protection available, fresh process-class state.
void reinitialiser();

void adaptateurs(std::vector<video::Adaptateur> liste);
// One adapter with one attached output of that size at the origin.
void ecranUnique(std::int32_t largeur, std::int32_t hauteur, std::uint64_t luid = 0x10000abcdull);
void rafraichissement(video::Rationnel r);
void horloge(const port::Horloge* h);  // null: the system clock
void frequenceQpc(std::int64_t f);     // 0 or less: reading the frequency "fails"
void multifil(bool disponible);
void curseur(const Curseur& c);

// Frames come out in the order queued. The first frame after a duplication
// was (re)opened is always a new image with one full-screen dirty rectangle,
// whatever its script says about regions, pointer or metadata (the real
// duplication behaves so); its painting, count and time still apply. With none queued, acquire waits up to
// its timeout for one (woken as soon as one is queued) and then times out.
void ajouter(Trame t);
std::size_t enAttente();

// The n-th init since reinitialiser() (from 1) fails creating its device with
// code; the n-th duplication opening (init or reprendreEcranEntier, from 1)
// fails with code.
void echecInit(int n, std::int32_t code);
void echecDuplication(int n, std::int32_t code);
// The next give-back of a frame (ReleaseFrame) fails with code; 0: none.
void echecRendu(std::int32_t code);

Compteurs compteurs();

// The scripted adapters, as enumerateDisplays() and init see them.
std::vector<video::Adaptateur> adaptateursScriptes();

// A desktop that composes by itself, as a real one does, in place of queued
// frames: a thread of the stand-in paints the scene once per refresh of the
// scripted rate into textures of its own and presents each image; an
// acquisition takes the latest image presented, with the updates and the
// dirty rectangles piled up since the previous one, and waits (then times
// out) while nothing new was presented. The capturing thread paints and
// copies nothing. The thread sleeps while no duplication is open, and wakes
// at once when one opens; image numbers go on from where they stopped.
// Queued frames (ajouter) still come first.
class Scene {
 public:
  virtual ~Scene() = default;
  // Paints image n over the whole texture (sized by the caller). Image n
  // depends on n and the size only, so that a receiver can paint it again.
  virtual void peindre(video::Texture& t, std::uint64_t n) const = 0;
  // Turns a texture that shows image `avant` (< n, same size) into image n.
  virtual void avancer(video::Texture& t, std::uint64_t avant, std::uint64_t n) const {
    (void)avant;
    peindre(t, n);
  }
  // Appends where image n (n >= 1) differs from image n - 1; nothing when it
  // does not differ (then no update is presented for it).
  virtual void changements(std::uint64_t n, std::int32_t largeur, std::int32_t hauteur,
                           std::vector<video::Rect>& sales) const = 0;
};

struct Composition {
  std::shared_ptr<const Scene> scene;
  // Told of every image painted, on the composing thread, before it is
  // presented (a development run writes what it showed).
  std::function<void(const video::Texture&, std::uint64_t n)> temoin;
  // No thread: each presenter() composes and presents the next image (tests).
  bool manuelle = false;
};

// Starts the composition (a previous one stops first); reinitialiser() stops
// it too. A duplication keeps the textures it holds valid after the stop.
void composer(Composition c);
void arreterComposition();
// Manual composition: gives back what was returned, then paints and presents
// the next image on the calling thread. False without a manual composition
// or while no duplication is open.
bool presenter();

struct BilanComposition {
  std::uint64_t images = 0;      // images composed so far: the next one is this number
  std::uint64_t presentees = 0;  // of which presented as an update
  std::size_t octets = 0;        // pixel memory of the composition's textures
  std::int64_t cpuUs = 0;        // CPU time of the composing thread
};
BilanComposition bilanComposition();

}  // namespace capture_script

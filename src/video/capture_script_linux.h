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

}  // namespace capture_script

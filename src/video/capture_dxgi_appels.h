// The duplication calls of one target, the thin layer under DxgiCapture: the
// sequencing (what is opened in which order, what a failure means, what is
// given back when) lives once, in capture_dxgi.cpp, over these calls. The
// Windows file makes them DXGI / Direct3D 11 / GDI calls; the Linux stand-in
// answers them from the capture script. Only the capture includes this.
#pragma once

#include <cstdint>

#include "agent/displays.h"
#include "agent/poignees.h"

namespace video::appels {

// Counts live captures (the stand-in's script reports them); nothing on
// Windows.
void captureCreee();
void captureDetruite();

// The adapter of the display (its adapterIndex) and its LUID (0 when its
// description is unreadable). An HRESULT; on success the caller owns it.
std::int32_t trouverAdaptateur(const DisplayInfo& ecran, Adaptateur** adaptateur,
                               std::uint64_t* luid);
void libererAdaptateur(Adaptateur* adaptateur);
// A Direct3D 11 device and its immediate context on the adapter.
std::int32_t creerAppareil(Adaptateur* adaptateur, Appareil** appareil, Contexte** contexte);
// Turns the device's multithread protection on; true when it reads back on.
bool protegerMultifil(Appareil* appareil);
// The adapter's output at `index`, as an IDXGIOutput1.
std::int32_t ouvrirSortie(Adaptateur* adaptateur, std::uint32_t index, Sortie** sortie);
// The performance counter's frequency, 0 when it cannot be read.
std::int64_t frequenceQpc();
// A new duplication of the output and its refresh rate.
std::int32_t dupliquer(Sortie* sortie, Appareil* appareil, Duplication** duplication,
                       Rationnel* rafraichissement);
// Gives the held frame (`trame` may be null) back to the duplication.
std::int32_t rendre(Duplication* duplication, Texture* trame);

struct Acquisition {
  bool obtenue = false;        // the system handed out a frame (to be given back)
  std::int32_t code = 0;       // why not (or why no texture came with it)
  Texture* trame = nullptr;    // the frame's texture, one reference; null: `code` says why
  std::int64_t presentation = 0;  // performance-counter ticks; 0 for a pointer-only frame
  std::uint32_t accumulees = 0;
  std::uint32_t octetsMetadonnees = 0;
  std::int32_t largeur = 0, hauteur = 0;  // of the texture
};
// Waits up to timeoutMs for a frame. `premiere`: the first since the
// duplication was opened.
Acquisition acquerir(Duplication* duplication, std::uint32_t timeoutMs, bool premiere);
// The held frame's metadata, with DXGI's "buffer too small" protocol.
std::int32_t lireDeplaces(Duplication* duplication, RectDeplace* donnees, std::uint32_t octets,
                          std::uint32_t* requis);
std::int32_t lireSales(Duplication* duplication, Rect* donnees, std::uint32_t octets,
                       std::uint32_t* requis);

// A texture of the desktop's size the cursor can be drawn on; null on failure.
Texture* creerTextureComposee(Appareil* appareil, std::int32_t largeur, std::int32_t hauteur);
void copier(Contexte* contexte, Texture* cible, Texture* source);

struct Curseur {
  bool visible = false;
  Point ecran;             // virtual-desktop position of the pointer
  Point pointChaud;
  void* forme = nullptr;   // the system's cursor (HCURSOR), not owned
};
Curseur lireCurseur();
void dessinerCurseur(Texture* cible, const Curseur& curseur, Point position);

// Each drops the one reference its object holds and nulls the pointer. A
// frame texture may belong to the duplication (the stand-in's pool): then it
// is only forgotten.
void liberer(Appareil*& p);
void liberer(Contexte*& p);
void liberer(Sortie*& p);
void liberer(Duplication*& p);
void libererTrame(Texture*& p);
void libererTexture(Texture*& p);

}  // namespace video::appels

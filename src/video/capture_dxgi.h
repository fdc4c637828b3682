// Desktop duplication of one display. The streaming session's video thread
// owns one capture at a time: init once, then acquire / rendreTrame pairs,
// reading the public fields after each call. The capture owns the Direct3D 11
// device on which everything downstream of it runs (rescaler, converter,
// encoders), with multithread protection turned on.
//
// Not thread-safe: every call comes from the video thread or from the release
// callback an encoder runs on that thread's behalf.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/displays.h"
#include "agent/poignees.h"
#include "video/priorite_gpu.h"

namespace video {

// The HRESULTs the capture deals in, the same values on every target.
namespace hr {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003u);
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x887A0002u);      // DXGI_ERROR_NOT_FOUND
inline constexpr std::int32_t kMoreData = static_cast<std::int32_t>(0x887A0003u);      // DXGI_ERROR_MORE_DATA
inline constexpr std::int32_t kUnsupported = static_cast<std::int32_t>(0x887A0004u);   // DXGI_ERROR_UNSUPPORTED
inline constexpr std::int32_t kAccessLost = static_cast<std::int32_t>(0x887A0026u);    // DXGI_ERROR_ACCESS_LOST
inline constexpr std::int32_t kWaitTimeout = static_cast<std::int32_t>(0x887A0027u);   // DXGI_ERROR_WAIT_TIMEOUT
inline constexpr std::int32_t kInvalidCall = static_cast<std::int32_t>(0x887A0001u);   // DXGI_ERROR_INVALID_CALL
}  // namespace hr

// Performance-counter ticks to microseconds without overflow for any tick
// count: q * 1e6 + r * 1e6 / f. 0 when either value is below 1.
std::uint64_t qpcEnMicrosecondes(std::int64_t ticks, std::int64_t frequence);

// One metadata read with DXGI's "buffer too small" protocol: the buffer is
// sized to tailleIndiquee / sizeof(T) + 1 entries, read, and on kMoreData
// sized to the bytes the system asked for and read once more. On success the
// buffer is shrunk to the entries returned (never beyond what it holds) and
// true is returned; on any failure, false. The vector keeps its storage.
//
// lire(T* donnees, uint32_t octetsTampon, uint32_t* octetsRequis) -> HRESULT
template <class T, class Lire>
bool lireRegions(std::vector<T>& tampon, std::uint32_t tailleIndiquee, Lire&& lire) {
  tampon.resize(tailleIndiquee / sizeof(T) + 1);
  std::uint32_t requis = 0;
  std::int32_t r = lire(tampon.data(), static_cast<std::uint32_t>(tampon.size() * sizeof(T)), &requis);
  if (r == hr::kMoreData) {
    tampon.resize(requis / sizeof(T) + 1);
    requis = 0;
    r = lire(tampon.data(), static_cast<std::uint32_t>(tampon.size() * sizeof(T)), &requis);
  }
  if (r < 0) return false;
  const std::size_t rendus = requis / sizeof(T);
  if (rendus < tampon.size()) tampon.resize(rendus);
  return true;
}

// The changed regions of one frame, in frame-texture pixels: moved regions
// (their destinations) first, then dirty rectangles, in the system's order;
// one full-screen rectangle when a read fails, or when the frame carries a new
// desktop image but no region. rects is cleared first; all three vectors keep
// their storage, so steady state allocates nothing.
//
// lireDeplaces / lireSales as for lireRegions, over RectDeplace and Rect.
template <class LireDeplaces, class LireSales>
void assemblerRegions(std::uint32_t tailleMetadonnees, bool nouvelleImage, std::int32_t largeurTrame,
                      std::int32_t hauteurTrame, std::vector<RectDeplace>& deplaces,
                      std::vector<Rect>& sales, std::vector<Rect>& rects,
                      LireDeplaces&& lireDeplaces, LireSales&& lireSales) {
  rects.clear();
  const Rect plein{0, 0, largeurTrame, hauteurTrame};
  if (tailleMetadonnees != 0) {
    if (!lireRegions(deplaces, tailleMetadonnees, lireDeplaces) ||
        !lireRegions(sales, tailleMetadonnees, lireSales)) {
      rects.push_back(plein);
      return;
    }
    for (const RectDeplace& d : deplaces) rects.push_back(d.DestinationRect);
    for (const Rect& s : sales) rects.push_back(s);
  }
  if (nouvelleImage && rects.empty()) rects.push_back(plein);
}

// Where the cursor image goes on the frame when drawn by the capture, or
// false when it lies too far out to be drawn: up to 128 pixels beyond the left
// or top edge is drawn partly; beyond the right or bottom edge not at all.
bool positionCurseur(Point ecran, Point pointChaud, const Rect& bureau, std::int32_t largeur,
                     std::int32_t hauteur, Point& position);

}  // namespace video

class DxgiCapture {
 public:
  enum class Issue : std::uint32_t {
    image = 0,       // acquire obtained a new frame
    attente = 1,     // nothing new within the timeout; also a new or just opened capture
    accesPerdu = 2,  // the duplication lost the output (mode change, desktop switch...)
    erreur = 3,      // any other failure
  };

  DxgiCapture();
  ~DxgiCapture();
  DxgiCapture(const DxgiCapture&) = delete;
  DxgiCapture& operator=(const DxgiCapture&) = delete;

  // Opens the duplication of the display (its adapterIndex and outputIndex).
  // Once per object. True with issue attente and derniereErreur 0; false with
  // issue erreur and derniereErreur set.
  bool init(const DisplayInfo& ecran);

  // Gives back any held frame, waits up to timeoutMs for a new one. The
  // texture is not an added reference: it is valid until the frame is given
  // back (rendreTrame, the next acquire, or the destructor). Null on timeout,
  // loss or error, with issue telling which.
  video::Texture* acquire(std::uint32_t timeoutMs);

  // Gives the held frame back to the system now; nothing when none is held.
  // When the system refuses it, issue becomes accesPerdu or erreur (and the
  // next acquire returns null at once): the capture must be rebuilt.
  void rendreTrame();
  void releaseFrame() { rendreTrame(); }

  // Closes and reopens the duplication so the next frame is the whole screen.
  // Refused while a frame is held or before init opened an output.
  bool reprendreEcranEntier();

  // The capture is finished (access lost or error): build a new one.
  bool aReconstruire() const { return static_cast<std::uint32_t>(issue) > 1; }

  static const char* nomIssue(Issue i);

  // The one mapping of a failed AcquireNextFrame: a timeout is attente (the
  // last error is kept), a lost output accesPerdu, anything else erreur.
  static Issue issueEchecAcquisition(std::int32_t code);

  // With drawCursor set, the frame copied into composedTexture with the cursor
  // drawn on it; otherwise the frame itself.
  video::Texture* composeCursor(video::Texture* trame);
  bool ensureComposedTexture();
  bool echecInit(std::int32_t code);

  // Read directly by the session.
  video::Rect desktop;
  std::uint8_t drawCursor = 0;
  std::uint8_t imageDepuisOuverture = 0;  // a frame came since the duplication was opened
  Issue issue = Issue::attente;
  std::int32_t derniereErreur = 0;        // HRESULT of the last failure; 0 after a good init
  std::uint8_t sansNouvelleImage = 0;     // the last frame changed only the pointer
  std::uint32_t imagesAccumulees = 0;     // desktop updates folded into the last frame
  std::uint64_t instantImageUs = 0;       // presentation time, µs of the performance counter
  std::int64_t frequenceQpc = 0;
  std::vector<video::Rect> rects;         // changed regions of the last frame
  video::Appareil* device = nullptr;      // owned; lent to rescaler and encoders
  std::uint8_t frameHeld = 0;
  std::int32_t width = 0, height = 0;
  std::uint64_t adapterLuid = 0;
  video::Rationnel refreshRate;
  priorite_gpu::Statut prioriteGpu;

 private:
  bool ouvrirDuplication();
  void libererTout();

  // Owned references, released in reverse order by the destructor.
  video::Texture* composedTexture = nullptr;
  std::vector<video::RectDeplace> moveRects;
  std::vector<video::Rect> dirtyRects;
  video::Contexte* context = nullptr;
  video::Sortie* output = nullptr;
  video::Duplication* duplication = nullptr;
  video::Texture* frame = nullptr;
};

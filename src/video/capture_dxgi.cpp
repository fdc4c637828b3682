/*
 * Sequences a screen capture: init builds the device, the output and the duplication, then acquire
 * hands out one frame at a time. A frame stays held until the next acquire or destruction gives it
 * back. Methods that fail return false or null, and issue tells a plain wait from lost access or
 * an error. When the cursor is wanted, it is drawn on a separate copy of the frame.
 */
#include "video/capture_dxgi.h"

#include "agent/journal_agent.h"
#include "video/capture_dxgi_appels.h"

namespace video {

std::uint64_t qpcEnMicrosecondes(std::int64_t ticks, std::int64_t frequence) {
  if (ticks < 1 || frequence < 1) return 0;
  const std::uint64_t t = static_cast<std::uint64_t>(ticks);
  const std::uint64_t f = static_cast<std::uint64_t>(frequence);
  // Whole seconds and the remainder are converted apart, because ticks times 1,000,000 may not fit
  // 64 bits. At 10,000,000 Hz, 25,000,005 ticks give q = 2 and r = 5,000,005, so 2,500,000
  // microseconds.
  const std::uint64_t q = t / f;
  const std::uint64_t r = t % f;
  // r < f <= 2^63, so r * 1e6 could still overflow for absurd frequencies;
  // split the remainder's product the same way.
  if (r <= UINT64_MAX / 1000000u) return q * 1000000u + r * 1000000u / f;
  return q * 1000000u + static_cast<std::uint64_t>(static_cast<unsigned __int128>(r) * 1000000u / f);
}

bool positionCurseur(Point ecran, Point pointChaud, const Rect& bureau, std::int32_t largeur,
                     std::int32_t hauteur, Point& position) {
  // 64-bit intermediates: screen coordinates, desktop origin and hotspot are
  // each 32-bit and their difference may not fit.
  const std::int64_t x = std::int64_t{ecran.x} - bureau.left - pointChaud.x;
  const std::int64_t y = std::int64_t{ecran.y} - bureau.top - pointChaud.y;
  // Slightly negative positions are valid: a desktop starting at 1920, a cursor at 1925 and a
  // hotspot of 10 give x = -5. On refusal position is left untouched.
  if (x < -128 || x > largeur || y < -128 || y > hauteur) return false;
  position = Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  return true;
}

}  // namespace video

const char* DxgiCapture::nomIssue(Issue i) {
  switch (i) {
    case Issue::image: return "image";
    case Issue::attente: return "attente";
    case Issue::accesPerdu: return "acces perdu";
    case Issue::erreur: return "erreur";
  }
  return "inconnue";
}

// A timeout is the ordinary idle case, for which acquire stores no error code.
DxgiCapture::Issue DxgiCapture::issueEchecAcquisition(std::int32_t code) {
  if (code == video::hr::kWaitTimeout) return Issue::attente;
  if (code == video::hr::kAccessLost) return Issue::accesPerdu;
  return Issue::erreur;
}

// The constant false lets a caller record the failure and leave in one statement.
bool DxgiCapture::echecInit(std::int32_t code) {
  derniereErreur = code;
  issue = Issue::erreur;
  return false;
}

// The sequencing of the capture over the target's duplication calls
// (capture_dxgi_appels.h).

namespace ap = video::appels;

DxgiCapture::DxgiCapture() { ap::captureCreee(); }

DxgiCapture::~DxgiCapture() {
  // The frame goes back while its duplication still exists; libererTout then releases the
  // duplication before the output and the device.
  rendreTrame();
  libererTout();
  ap::captureDetruite();
}

void DxgiCapture::libererTout() {
  ap::libererTrame(frame);
  ap::liberer(duplication);
  ap::liberer(output);
  ap::liberer(context);
  ap::liberer(device);
  // Swapping with an empty vector releases the storage, which clear would keep.
  std::vector<video::Rect>().swap(rects);
  std::vector<video::RectDeplace>().swap(moveRects);
  std::vector<video::Rect>().swap(dirtyRects);
  ap::libererTexture(composedTexture);
}

bool DxgiCapture::init(const DisplayInfo& ecran) {
  video::Adaptateur* adaptateur = nullptr;
  std::uint64_t luid = 0;
  std::int32_t r = ap::trouverAdaptateur(ecran, &adaptateur, &luid);
  if (r < 0 || !adaptateur) {
    if (adaptateur) ap::libererAdaptateur(adaptateur);
    return echecInit(r < 0 ? r : video::hr::kEPointer);
  }
  // From here the adapter is released on every way out of init, success included.
  struct Garde {
    video::Adaptateur* a;
    ~Garde() { ap::libererAdaptateur(a); }
  } garde{adaptateur};
  adapterLuid = luid;

  // A second init (the session never makes one) must not leave a frame of
  // the old duplication held, nor a cursor texture of the old device.
  rendreTrame();
  ap::libererTrame(frame);
  ap::libererTexture(composedTexture);
  ap::liberer(context);
  ap::liberer(device);
  video::Appareil* nouveau = nullptr;
  video::Contexte* contexte = nullptr;
  r = ap::creerAppareil(adaptateur, &nouveau, &contexte);
  if (r < 0 || !nouveau || !contexte) {
    ap::liberer(contexte);
    ap::liberer(nouveau);
    return echecInit(r < 0 ? r : video::hr::kEPointer);
  }
  device = nouveau;
  context = contexte;

  // The rescaler and the encoders share this device's immediate context with
  // the capture; the protection serialises them.
  if (!ap::protegerMultifil(device))
    agentLog("capture: protection multifil du peripherique indisponible \xE2\x80\x94 acces concurrents a "
             "l'encodeur non serialises");

  prioriteGpu = priorite_gpu::poser(adaptateur, device);

  video::Sortie* sortie = nullptr;
  r = ap::ouvrirSortie(adaptateur, ecran.outputIndex, &sortie);
  if (r < 0 || !sortie) {
    ap::liberer(sortie);
    return echecInit(r < 0 ? r : video::hr::kEPointer);
  }
  // The former output is let go only once the new one has opened.
  ap::liberer(output);
  output = sortie;

  // The failure is already recorded by ouvrirDuplication, so it is only passed on.
  if (!ouvrirDuplication()) return false;

  frequenceQpc = ap::frequenceQpc();
  desktop = ecran.desktop;
  width = ecran.width;
  height = ecran.height;
  issue = Issue::attente;
  derniereErreur = 0;
  return true;
}

bool DxgiCapture::ouvrirDuplication() {
  // The old duplication goes first, as DXGI does not let a process duplicate the same output twice
  // at once.
  ap::libererTrame(frame);
  ap::liberer(duplication);
  if (!output || !device) return echecInit(video::hr::kEPointer);
  video::Duplication* dup = nullptr;
  video::Rationnel rafraichissement;
  const std::int32_t r = ap::dupliquer(output, device, &dup, &rafraichissement);
  if (r < 0 || !dup) {
    ap::liberer(dup);
    return echecInit(r < 0 ? r : video::hr::kEPointer);
  }
  duplication = dup;
  refreshRate = rafraichissement;
  // Until an image arrives from this duplication, acquire tells acquerir that it is waiting for
  // the first one.
  imageDepuisOuverture = 0;
  return true;
}

void DxgiCapture::rendreTrame() {
  if (!frameHeld) return;
  // Cleared before the call, so a frame whose return fails is not returned a second time.
  frameHeld = 0;
  if (!duplication) return;
  // A frame the system would not take back means the duplication is gone
  // (the output was lost, most often): the capture must be rebuilt.
  const std::int32_t r = ap::rendre(duplication, frame);
  if (r < 0) {
    // A timeout code would read as a plain wait, which makes no sense when giving a frame back;
    // anything but lost access therefore counts as an error.
    issue = issueEchecAcquisition(r) == Issue::accesPerdu ? Issue::accesPerdu : Issue::erreur;
    derniereErreur = r;
  }
}

bool DxgiCapture::reprendreEcranEntier() {
  // A held frame belongs to the current duplication, so reopening is refused until it has been
  // returned.
  if (frameHeld || !output) return false;
  return ouvrirDuplication();
}

video::Texture* DxgiCapture::acquire(std::uint32_t timeoutMs) {
  // The last frame is given back only now, which keeps the texture from the previous call usable
  // until this one.
  if (frameHeld) {
    rendreTrame();
    if (aReconstruire()) return nullptr;
  }
  // Reset before the wait, so a timeout leaves no regions or time from an earlier image.
  sansNouvelleImage = 0;
  imagesAccumulees = 0;
  instantImageUs = 0;
  rects.clear();
  if (!duplication) {
    issue = Issue::erreur;
    return nullptr;
  }
  const ap::Acquisition a = ap::acquerir(duplication, timeoutMs, imageDepuisOuverture == 0);
  if (!a.obtenue) {
    issue = issueEchecAcquisition(a.code);
    if (issue != Issue::attente) derniereErreur = a.code;
    return nullptr;
  }
  issue = Issue::image;
  // Marked as held even if the texture proves missing below, because the acquisition succeeded and
  // must still be returned.
  frameHeld = 1;
  imageDepuisOuverture = 1;
  ap::libererTrame(frame);
  if (!a.trame) {
    issue = Issue::erreur;
    derniereErreur = a.code < 0 ? a.code : video::hr::kEPointer;
    return nullptr;
  }
  frame = a.trame;

  imagesAccumulees = a.accumulees;
  // A presentation time of 0 means the desktop image is unchanged. The frame still goes on to
  // composeCursor, since the pointer may have moved.
  sansNouvelleImage = a.presentation == 0 ? 1 : 0;
  instantImageUs = video::qpcEnMicrosecondes(a.presentation, frequenceQpc);
  video::Duplication* dup = duplication;
  // Both readers query the frame just acquired, so this must happen before it is given back.
  video::assemblerRegions(
      a.octetsMetadonnees, a.presentation != 0, a.largeur, a.hauteur, moveRects, dirtyRects, rects,
      [dup](video::RectDeplace* d, std::uint32_t octets, std::uint32_t* requis) {
        return ap::lireDeplaces(dup, d, octets, requis);
      },
      [dup](video::Rect* d, std::uint32_t octets, std::uint32_t* requis) {
        return ap::lireSales(dup, d, octets, requis);
      });
  return composeCursor(frame);
}

// Created on first need and then reused; after a failure the next frame tries again.
bool DxgiCapture::ensureComposedTexture() {
  if (composedTexture) return true;
  if (!device || width < 1 || height < 1) return false;
  composedTexture = ap::creerTextureComposee(device, width, height);
  return composedTexture != nullptr;
}

video::Texture* DxgiCapture::composeCursor(video::Texture* trame) {
  if (!trame) return nullptr;
  if (!drawCursor) return trame;
  // Without a context or a composed texture, the image goes out without its cursor instead of
  // being lost.
  if (!context || !ensureComposedTexture()) return trame;
  // Copying the frame afresh also erases the cursor drawn for the previous image, so a hidden or
  // off-screen cursor needs no further work.
  ap::copier(context, composedTexture, trame);
  const ap::Curseur c = ap::lireCurseur();
  if (!c.visible) return composedTexture;
  video::Point position;
  if (!video::positionCurseur(c.ecran, c.pointChaud, desktop, width, height, position))
    return composedTexture;
  ap::dessinerCurseur(composedTexture, c, position);
  return composedTexture;
}

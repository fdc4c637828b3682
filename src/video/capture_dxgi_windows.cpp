// The DXGI desktop duplication calls under DxgiCapture (capture_dxgi.cpp holds
// their sequencing). The portable header carries the Direct3D objects as
// opaque pointers; each holds one reference, taken here and released here.
#include <windows.h>
#include <d3d11.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>

#include <cstddef>

#include "agent/journal_agent.h"
#include "video/capture_dxgi.h"
#include "video/capture_dxgi_appels.h"
#include "agent/com_windows.h"

// DXGI fills arrays of these types directly, through the casts in lireSales and lireDeplaces. A
// member at another offset would swap coordinates without any error at run time, so the build
// stops here instead.
static_assert(sizeof(video::Rect) == sizeof(RECT) && offsetof(RECT, left) == offsetof(video::Rect, left) &&
              offsetof(RECT, top) == offsetof(video::Rect, top) &&
              offsetof(RECT, right) == offsetof(video::Rect, right) &&
              offsetof(RECT, bottom) == offsetof(video::Rect, bottom));
static_assert(sizeof(video::RectDeplace) == sizeof(DXGI_OUTDUPL_MOVE_RECT) &&
              offsetof(DXGI_OUTDUPL_MOVE_RECT, SourcePoint) == offsetof(video::RectDeplace, SourcePoint) &&
              offsetof(DXGI_OUTDUPL_MOVE_RECT, DestinationRect) == offsetof(video::RectDeplace, DestinationRect));
static_assert(sizeof(video::Rationnel) == sizeof(DXGI_RATIONAL));
// HRESULTs leave the functions below untranslated, as plain 32-bit integers. The portable code can
// recognise them only while its own constants equal the system's.
static_assert(video::hr::kMoreData == DXGI_ERROR_MORE_DATA && video::hr::kAccessLost == DXGI_ERROR_ACCESS_LOST &&
              video::hr::kWaitTimeout == DXGI_ERROR_WAIT_TIMEOUT && video::hr::kNotFound == DXGI_ERROR_NOT_FOUND &&
              video::hr::kEPointer == E_POINTER && video::hr::kEFail == E_FAIL &&
              video::hr::kUnsupported == DXGI_ERROR_UNSUPPORTED && video::hr::kInvalidCall == DXGI_ERROR_INVALID_CALL);

namespace {

// Each overload names the one interface its opaque type stands for. The cast neither checks the
// type nor touches the reference count, so a pointer must have been stored from exactly that
// interface: a Sortie comes from an IDXGIOutput1, not from the IDXGIOutput it was queried from.
ID3D11Device* d3d(video::Appareil* p) { return reinterpret_cast<ID3D11Device*>(p); }
ID3D11DeviceContext* d3d(video::Contexte* p) { return reinterpret_cast<ID3D11DeviceContext*>(p); }
IDXGIOutput1* d3d(video::Sortie* p) { return reinterpret_cast<IDXGIOutput1*>(p); }
IDXGIOutputDuplication* d3d(video::Duplication* p) { return reinterpret_cast<IDXGIOutputDuplication*>(p); }
ID3D11Texture2D* d3d(video::Texture* p) { return reinterpret_cast<ID3D11Texture2D*>(p); }
IDXGIAdapter1* d3d(video::Adaptateur* p) { return reinterpret_cast<IDXGIAdapter1*>(p); }

// Drops the one reference an opaque field holds.
template <class Opaque>
void liberer(Opaque*& p) {
  // The field is cleared after the release, so releasing it a second time does nothing.
  if (p) {
    d3d(p)->Release();
    p = nullptr;
  }
}

// The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined. HighPart 1 with LowPart 0xabcd gives 0x10000abcd.
std::uint64_t luidDe(const LUID& l) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.HighPart)) << 32) | l.LowPart;
}

}  // namespace

namespace video::appels {

void captureCreee() {}
void captureDetruite() {}

// On success the caller owns one reference to the adapter and gives it up through
// libererAdaptateur. On failure neither output is written.
std::int32_t trouverAdaptateur(const DisplayInfo& ecran, Adaptateur** adaptateur,
                               std::uint64_t* luid) {
  video::Ref<IDXGIFactory1> fabrique;
  HRESULT r = CreateDXGIFactory1(__uuidof(IDXGIFactory1), fabrique.adresseVide());
  if (FAILED(r)) return r;
  // A success code without an object becomes E_POINTER, so that success from this function implies
  // a usable pointer.
  if (!fabrique) return E_POINTER;
  IDXGIAdapter1* a = nullptr;
  r = fabrique->EnumAdapters1(ecran.adapterIndex, &a);
  if (FAILED(r)) {
    if (a) a->Release();
    return r;
  }
  if (!a) return E_POINTER;
  DXGI_ADAPTER_DESC1 desc;
  // A description that cannot be read does not fail the search: the adapter is still returned,
  // with a LUID of 0.
  ZeroMemory(&desc, sizeof desc);
  *luid = SUCCEEDED(a->GetDesc1(&desc)) ? luidDe(desc.AdapterLuid) : 0;
  *adaptateur = reinterpret_cast<Adaptateur*>(a);
  return S_OK;
}

// The pointer comes by value, so only the local copy is cleared; the caller's own variable still
// holds the old address and must not be used again.
void libererAdaptateur(Adaptateur* adaptateur) { ::liberer(adaptateur); }

std::int32_t creerAppareil(Adaptateur* adaptateur, Appareil** appareil, Contexte** contexte) {
  ID3D11Device* nouveau = nullptr;
  ID3D11DeviceContext* ctx = nullptr;
  // Direct3D refuses an explicit adapter combined with any driver type other than UNKNOWN. Both
  // outputs are written even when creation fails, so they never keep an earlier value.
  const HRESULT r = D3D11CreateDevice(d3d(adaptateur), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                      D3D11_SDK_VERSION, &nouveau, nullptr, &ctx);
  *appareil = reinterpret_cast<Appareil*>(nouveau);
  *contexte = reinterpret_cast<Contexte*>(ctx);
  return r;
}

// The answer is the state read back after the request, not the mere fact of having asked. It is
// false as well when the context of this device offers no such interface.
bool protegerMultifil(Appareil* appareil) {
  video::Ref<ID3D11Multithread> multifil;
  if (FAILED(d3d(appareil)->QueryInterface(__uuidof(ID3D11Multithread), multifil.adresseVide())) || !multifil)
    return false;
  multifil->SetMultithreadProtected(TRUE);
  return multifil->GetMultithreadProtected() != FALSE;
}

// Duplication is a method of IDXGIOutput1, hence the second query. The output is written only on
// success, and the reference then belongs to the caller.
std::int32_t ouvrirSortie(Adaptateur* adaptateur, std::uint32_t index, Sortie** sortie) {
  video::Ref<IDXGIOutput> s;
  HRESULT r = d3d(adaptateur)->EnumOutputs(index, s.adresse());
  if (FAILED(r)) return r;
  if (!s) return E_POINTER;
  video::Ref<IDXGIOutput1> s1;
  r = s->QueryInterface(__uuidof(IDXGIOutput1), s1.adresseVide());
  if (FAILED(r)) return r;
  if (!s1) return E_POINTER;
  *sortie = reinterpret_cast<Sortie*>(s1.detacher());
  return S_OK;
}

// Returns 0 when the frequency cannot be read, so a caller must test it before dividing.
std::int64_t frequenceQpc() {
  LARGE_INTEGER f;
  return QueryPerformanceFrequency(&f) ? static_cast<std::int64_t>(f.QuadPart) : 0;
}

// The duplication pointer is written on every path, the refresh rate only once a duplication
// exists.
std::int32_t dupliquer(Sortie* sortie, Appareil* appareil, Duplication** duplication,
                       Rationnel* rafraichissement) {
  IDXGIOutputDuplication* dup = nullptr;
  const HRESULT r = d3d(sortie)->DuplicateOutput(d3d(appareil), &dup);
  *duplication = reinterpret_cast<Duplication*>(dup);
  // A success code with a null object is passed on as it is, so the caller has to look at the
  // pointer as well as the code.
  if (FAILED(r) || !dup) return r;
  DXGI_OUTDUPL_DESC dd;
  ZeroMemory(&dd, sizeof dd);
  dup->GetDesc(&dd);
  *rafraichissement = Rationnel{dd.ModeDesc.RefreshRate.Numerator, dd.ModeDesc.RefreshRate.Denominator};
  return r;
}

// Gives back the frame last acquired, which has to happen before the next acquisition. The texture
// argument is not used: its reference is dropped separately, by libererTrame.
std::int32_t rendre(Duplication* duplication, Texture*) { return d3d(duplication)->ReleaseFrame(); }

// The code and obtenue are to be read together: a failure before the frame was lent leaves obtenue
// unset here, a later one sets both. An expired wait is such an early failure, with kWaitTimeout
// as its code.
Acquisition acquerir(Duplication* duplication, std::uint32_t timeoutMs, bool) {
  Acquisition a;
  IDXGIOutputDuplication* dup = d3d(duplication);
  DXGI_OUTDUPL_FRAME_INFO info;
  ZeroMemory(&info, sizeof info);
  IDXGIResource* ressource = nullptr;
  HRESULT r = dup->AcquireNextFrame(timeoutMs, &info, &ressource);
  if (FAILED(r)) {
    if (ressource) ressource->Release();
    a.code = r;
    return a;
  }
  // From here the system has lent a frame. The flag is set before the texture checks so that the
  // error returns below still tell the caller that a frame must be given back.
  a.obtenue = true;
  if (!ressource) {
    a.code = E_POINTER;
    return a;
  }
  ID3D11Texture2D* texture = nullptr;
  r = ressource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
  // The query took a reference of its own, so the resource's can go whether or not the query
  // succeeded.
  ressource->Release();
  if (FAILED(r) || !texture) {
    if (texture) texture->Release();
    a.code = FAILED(r) ? r : E_POINTER;
    return a;
  }
  D3D11_TEXTURE2D_DESC td;
  ZeroMemory(&td, sizeof td);
  texture->GetDesc(&td);
  // The texture's reference moves into the result and is the caller's to release.
  a.trame = reinterpret_cast<Texture*>(texture);
  a.presentation = info.LastPresentTime.QuadPart;
  a.accumulees = info.AccumulatedFrames;
  a.octetsMetadonnees = info.TotalMetadataBufferSize;
  a.largeur = static_cast<std::int32_t>(td.Width);
  a.hauteur = static_cast<std::int32_t>(td.Height);
  return a;
}

// Sizes are in bytes, not in elements. The required size is written whatever the outcome, so after
// kMoreData the caller can enlarge its buffer and retry. One move takes 24 bytes (a point of 8, a
// rectangle of 16), so 72 means three moves.
std::int32_t lireDeplaces(Duplication* duplication, RectDeplace* donnees, std::uint32_t octets,
                          std::uint32_t* requis) {
  UINT n = 0;
  const HRESULT h = d3d(duplication)->GetFrameMoveRects(
      octets, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(donnees), &n);
  *requis = n;
  return h;
}

// Works like lireDeplaces, with 16 bytes per rectangle: a required size of 48 means three.
std::int32_t lireSales(Duplication* duplication, Rect* donnees, std::uint32_t octets,
                       std::uint32_t* requis) {
  UINT n = 0;
  const HRESULT h = d3d(duplication)->GetFrameDirtyRects(octets, reinterpret_cast<RECT*>(donnees), &n);
  *requis = n;
  return h;
}

Texture* creerTextureComposee(Appareil* appareil, std::int32_t largeur, std::int32_t hauteur) {
  D3D11_TEXTURE2D_DESC d;
  ZeroMemory(&d, sizeof d);
  d.Width = static_cast<UINT>(largeur);
  d.Height = static_cast<UINT>(hauteur);
  d.MipLevels = 1;
  d.ArraySize = 1;
  // GDI access, which dessinerCurseur gets through GetDC, needs this BGRA format together with the
  // render target binding and the GDI_COMPATIBLE flag below. Changing one of them alone breaks
  // creation or cursor drawing.
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  d.CPUAccessFlags = 0;
  d.MiscFlags = D3D11_RESOURCE_MISC_GDI_COMPATIBLE;
  ID3D11Texture2D* t = nullptr;
  if (FAILED(d3d(appareil)->CreateTexture2D(&d, nullptr, &t)) || !t) {
    if (t) t->Release();
    return nullptr;
  }
  return reinterpret_cast<Texture*>(t);
}

// CopyResource returns no error, and needs two distinct textures of identical size and compatible
// formats.
void copier(Contexte* contexte, Texture* cible, Texture* source) {
  d3d(contexte)->CopyResource(d3d(cible), d3d(source));
}

Curseur lireCurseur() {
  Curseur c;
  CURSORINFO ci;
  ZeroMemory(&ci, sizeof ci);
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return c;
  c.visible = true;
  c.forme = ci.hCursor;
  c.ecran = Point{ci.ptScreenPos.x, ci.ptScreenPos.y};
  ICONINFO ii;
  ZeroMemory(&ii, sizeof ii);
  // If this fails the cursor still counts as visible and the hotspot keeps its initial value.
  if (GetIconInfo(ci.hCursor, &ii)) {
    c.pointChaud = Point{static_cast<std::int32_t>(ii.xHotspot), static_cast<std::int32_t>(ii.yHotspot)};
    // GetIconInfo creates these bitmaps for its caller. Left undeleted, they would use up the
    // process's GDI handles, one call after another.
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
  }
  return c;
}

// The position is the top-left corner of the cursor image; the hotspot is not subtracted here. A
// failure leaves the texture without a cursor and is not reported.
void dessinerCurseur(Texture* cible, const Curseur& curseur, Point position) {
  video::Ref<IDXGISurface1> surface;
  if (FAILED(d3d(cible)->QueryInterface(__uuidof(IDXGISurface1), surface.adresseVide())) || !surface) return;
  HDC dc = nullptr;
  // FALSE asks for the existing pixels to be kept, since the cursor goes over an image already
  // there.
  if (SUCCEEDED(surface->GetDC(FALSE, &dc)) && dc) {
    DrawIconEx(dc, position.x, position.y, static_cast<HCURSOR>(curseur.forme), 0, 0, 0, nullptr, DI_NORMAL);
    // Direct3D may not use the texture while the DC is out, so it is returned even if the drawing
    // failed. Null marks the whole surface as changed.
    surface->ReleaseDC(nullptr);
  }
}

// The leading :: selects the template above; without it each of these overloads would call itself
// without end.
void liberer(Appareil*& p) { ::liberer(p); }
void liberer(Contexte*& p) { ::liberer(p); }
void liberer(Sortie*& p) { ::liberer(p); }
void liberer(Duplication*& p) { ::liberer(p); }
void libererTrame(Texture*& p) { ::liberer(p); }
void libererTexture(Texture*& p) { ::liberer(p); }

}  // namespace video::appels

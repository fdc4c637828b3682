// DXGI desktop duplication. The portable header carries the Direct3D objects
// as opaque pointers; each holds one reference, taken here and released here.
#include <windows.h>
#include <d3d11.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>

#include <cstddef>

#include "agent/journal_agent.h"
#include "video/capture_dxgi.h"
#include "agent/com_windows.h"

static_assert(sizeof(video::Rect) == sizeof(RECT) && offsetof(RECT, left) == offsetof(video::Rect, left) &&
              offsetof(RECT, top) == offsetof(video::Rect, top) &&
              offsetof(RECT, right) == offsetof(video::Rect, right) &&
              offsetof(RECT, bottom) == offsetof(video::Rect, bottom));
static_assert(sizeof(video::RectDeplace) == sizeof(DXGI_OUTDUPL_MOVE_RECT) &&
              offsetof(DXGI_OUTDUPL_MOVE_RECT, SourcePoint) == offsetof(video::RectDeplace, SourcePoint) &&
              offsetof(DXGI_OUTDUPL_MOVE_RECT, DestinationRect) == offsetof(video::RectDeplace, DestinationRect));
static_assert(sizeof(video::Rationnel) == sizeof(DXGI_RATIONAL));
static_assert(video::hr::kMoreData == DXGI_ERROR_MORE_DATA && video::hr::kAccessLost == DXGI_ERROR_ACCESS_LOST &&
              video::hr::kWaitTimeout == DXGI_ERROR_WAIT_TIMEOUT && video::hr::kNotFound == DXGI_ERROR_NOT_FOUND &&
              video::hr::kEPointer == E_POINTER && video::hr::kEFail == E_FAIL &&
              video::hr::kUnsupported == DXGI_ERROR_UNSUPPORTED && video::hr::kInvalidCall == DXGI_ERROR_INVALID_CALL);

namespace {

ID3D11Device* d3d(video::Appareil* p) { return reinterpret_cast<ID3D11Device*>(p); }
ID3D11DeviceContext* d3d(video::Contexte* p) { return reinterpret_cast<ID3D11DeviceContext*>(p); }
IDXGIOutput1* d3d(video::Sortie* p) { return reinterpret_cast<IDXGIOutput1*>(p); }
IDXGIOutputDuplication* d3d(video::Duplication* p) { return reinterpret_cast<IDXGIOutputDuplication*>(p); }
ID3D11Texture2D* d3d(video::Texture* p) { return reinterpret_cast<ID3D11Texture2D*>(p); }

// Drops the one reference an opaque field holds.
template <class Opaque>
void liberer(Opaque*& p) {
  if (p) {
    d3d(p)->Release();
    p = nullptr;
  }
}

std::uint64_t luidDe(const LUID& l) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.HighPart)) << 32) | l.LowPart;
}

}  // namespace

DxgiCapture::DxgiCapture() = default;

DxgiCapture::~DxgiCapture() {
  rendreTrame();
  libererTout();
}

void DxgiCapture::libererTout() {
  liberer(frame);
  liberer(duplication);
  liberer(output);
  liberer(context);
  liberer(device);
  std::vector<video::Rect>().swap(rects);
  std::vector<video::RectDeplace>().swap(moveRects);
  std::vector<video::Rect>().swap(dirtyRects);
  liberer(composedTexture);
}

bool DxgiCapture::init(const DisplayInfo& ecran) {
  video::Ref<IDXGIFactory1> fabrique;
  HRESULT r = CreateDXGIFactory1(__uuidof(IDXGIFactory1), fabrique.adresseVide());
  if (FAILED(r)) return echecInit(r);
  if (!fabrique) return echecInit(E_POINTER);
  video::Ref<IDXGIAdapter1> adaptateur;
  r = fabrique->EnumAdapters1(ecran.adapterIndex, adaptateur.adresse());
  if (FAILED(r)) return echecInit(r);
  if (!adaptateur) return echecInit(E_POINTER);

  DXGI_ADAPTER_DESC1 desc;
  ZeroMemory(&desc, sizeof desc);
  adapterLuid = SUCCEEDED(adaptateur->GetDesc1(&desc)) ? luidDe(desc.AdapterLuid) : 0;

  // A second init (the session never makes one) must not leave a frame of
  // the old duplication held, nor a cursor texture of the old device.
  rendreTrame();
  liberer(frame);
  liberer(composedTexture);
  liberer(context);
  liberer(device);
  ID3D11Device* nouveau = nullptr;
  ID3D11DeviceContext* contexte = nullptr;
  r = D3D11CreateDevice(adaptateur.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                        &nouveau, nullptr, &contexte);
  if (FAILED(r) || !nouveau || !contexte) {
    if (contexte) contexte->Release();
    if (nouveau) nouveau->Release();
    return echecInit(FAILED(r) ? r : E_POINTER);
  }
  device = reinterpret_cast<video::Appareil*>(nouveau);
  context = reinterpret_cast<video::Contexte*>(contexte);

  // The rescaler and the encoders share this device's immediate context with
  // the capture; the protection serialises them.
  bool protege = false;
  {
    video::Ref<ID3D11Multithread> multifil;
    if (SUCCEEDED(nouveau->QueryInterface(__uuidof(ID3D11Multithread), multifil.adresseVide())) && multifil) {
      multifil->SetMultithreadProtected(TRUE);
      protege = multifil->GetMultithreadProtected() != FALSE;
    }
  }
  if (!protege)
    agentLog("capture: protection multifil du peripherique indisponible \xE2\x80\x94 acces concurrents a "
             "l'encodeur non serialises");

  prioriteGpu = priorite_gpu::poser(reinterpret_cast<video::Adaptateur*>(adaptateur.get()), device);

  video::Ref<IDXGIOutput> sortie;
  r = adaptateur->EnumOutputs(ecran.outputIndex, sortie.adresse());
  if (FAILED(r)) return echecInit(r);
  if (!sortie) return echecInit(E_POINTER);
  video::Ref<IDXGIOutput1> sortie1;
  r = sortie->QueryInterface(__uuidof(IDXGIOutput1), sortie1.adresseVide());
  if (FAILED(r)) return echecInit(r);
  if (!sortie1) return echecInit(E_POINTER);
  liberer(output);
  output = reinterpret_cast<video::Sortie*>(sortie1.detacher());

  if (!ouvrirDuplication()) return false;

  LARGE_INTEGER f;
  frequenceQpc = QueryPerformanceFrequency(&f) ? static_cast<std::int64_t>(f.QuadPart) : 0;
  desktop = ecran.desktop;
  width = ecran.width;
  height = ecran.height;
  issue = Issue::attente;
  derniereErreur = 0;
  return true;
}

bool DxgiCapture::ouvrirDuplication() {
  liberer(duplication);
  if (!output || !device) {
    issue = Issue::erreur;
    derniereErreur = E_POINTER;
    return false;
  }
  IDXGIOutputDuplication* dup = nullptr;
  const HRESULT r = d3d(output)->DuplicateOutput(d3d(device), &dup);
  if (FAILED(r) || !dup) {
    if (dup) dup->Release();
    issue = Issue::erreur;
    derniereErreur = FAILED(r) ? r : E_POINTER;
    return false;
  }
  duplication = reinterpret_cast<video::Duplication*>(dup);
  DXGI_OUTDUPL_DESC dd;
  ZeroMemory(&dd, sizeof dd);
  dup->GetDesc(&dd);
  refreshRate = video::Rationnel{dd.ModeDesc.RefreshRate.Numerator, dd.ModeDesc.RefreshRate.Denominator};
  imageDepuisOuverture = 0;
  return true;
}

void DxgiCapture::rendreTrame() {
  if (!frameHeld) return;
  frameHeld = 0;
  if (!duplication) return;
  // A frame the system would not take back means the duplication is gone
  // (the output was lost, most often): the capture must be rebuilt.
  const HRESULT r = d3d(duplication)->ReleaseFrame();
  if (FAILED(r)) {
    issue = issueEchecAcquisition(r) == Issue::accesPerdu ? Issue::accesPerdu : Issue::erreur;
    derniereErreur = r;
  }
}

bool DxgiCapture::reprendreEcranEntier() {
  if (frameHeld || !output) return false;
  liberer(duplication);
  liberer(frame);
  return ouvrirDuplication();
}

video::Texture* DxgiCapture::acquire(std::uint32_t timeoutMs) {
  if (frameHeld) {
    rendreTrame();
    if (aReconstruire()) return nullptr;
  }
  sansNouvelleImage = 0;
  imagesAccumulees = 0;
  instantImageUs = 0;
  rects.clear();
  if (!duplication) {
    issue = Issue::erreur;
    return nullptr;
  }
  IDXGIOutputDuplication* dup = d3d(duplication);
  DXGI_OUTDUPL_FRAME_INFO info;
  ZeroMemory(&info, sizeof info);
  IDXGIResource* ressource = nullptr;
  HRESULT r = dup->AcquireNextFrame(timeoutMs, &info, &ressource);
  if (FAILED(r)) {
    if (ressource) ressource->Release();
    issue = issueEchecAcquisition(r);
    if (issue != Issue::attente) derniereErreur = r;
    return nullptr;
  }
  issue = Issue::image;
  frameHeld = 1;
  imageDepuisOuverture = 1;
  liberer(frame);
  if (!ressource) {
    issue = Issue::erreur;
    derniereErreur = E_POINTER;
    return nullptr;
  }
  ID3D11Texture2D* texture = nullptr;
  r = ressource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
  ressource->Release();
  if (FAILED(r) || !texture) {
    if (texture) texture->Release();
    issue = Issue::erreur;
    derniereErreur = FAILED(r) ? r : E_POINTER;
    return nullptr;
  }
  frame = reinterpret_cast<video::Texture*>(texture);

  D3D11_TEXTURE2D_DESC td;
  ZeroMemory(&td, sizeof td);
  texture->GetDesc(&td);
  const std::int64_t presentation = info.LastPresentTime.QuadPart;
  imagesAccumulees = info.AccumulatedFrames;
  sansNouvelleImage = presentation == 0 ? 1 : 0;
  instantImageUs = video::qpcEnMicrosecondes(presentation, frequenceQpc);
  video::assemblerRegions(
      info.TotalMetadataBufferSize, presentation != 0, static_cast<std::int32_t>(td.Width),
      static_cast<std::int32_t>(td.Height), moveRects, dirtyRects, rects,
      [dup](video::RectDeplace* d, std::uint32_t octets, std::uint32_t* requis) -> std::int32_t {
        UINT n = 0;
        const HRESULT h = dup->GetFrameMoveRects(octets, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(d), &n);
        *requis = n;
        return h;
      },
      [dup](video::Rect* d, std::uint32_t octets, std::uint32_t* requis) -> std::int32_t {
        UINT n = 0;
        const HRESULT h = dup->GetFrameDirtyRects(octets, reinterpret_cast<RECT*>(d), &n);
        *requis = n;
        return h;
      });
  return composeCursor(frame);
}

bool DxgiCapture::ensureComposedTexture() {
  if (composedTexture) return true;
  if (!device || width < 1 || height < 1) return false;
  D3D11_TEXTURE2D_DESC d;
  ZeroMemory(&d, sizeof d);
  d.Width = static_cast<UINT>(width);
  d.Height = static_cast<UINT>(height);
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  d.CPUAccessFlags = 0;
  d.MiscFlags = D3D11_RESOURCE_MISC_GDI_COMPATIBLE;
  ID3D11Texture2D* t = nullptr;
  if (FAILED(d3d(device)->CreateTexture2D(&d, nullptr, &t)) || !t) {
    if (t) t->Release();
    return false;
  }
  composedTexture = reinterpret_cast<video::Texture*>(t);
  return true;
}

video::Texture* DxgiCapture::composeCursor(video::Texture* trame) {
  if (!trame) return nullptr;
  if (!drawCursor) return trame;
  if (!context || !ensureComposedTexture()) return trame;
  d3d(context)->CopyResource(d3d(composedTexture), d3d(trame));

  CURSORINFO ci;
  ZeroMemory(&ci, sizeof ci);
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return composedTexture;
  video::Point chaud;
  ICONINFO ii;
  ZeroMemory(&ii, sizeof ii);
  if (GetIconInfo(ci.hCursor, &ii)) {
    chaud = video::Point{static_cast<std::int32_t>(ii.xHotspot), static_cast<std::int32_t>(ii.yHotspot)};
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
  }
  video::Point position;
  if (!video::positionCurseur(video::Point{ci.ptScreenPos.x, ci.ptScreenPos.y}, chaud, desktop, width, height,
                              position))
    return composedTexture;

  video::Ref<IDXGISurface1> surface;
  if (FAILED(d3d(composedTexture)->QueryInterface(__uuidof(IDXGISurface1), surface.adresseVide())) || !surface)
    return composedTexture;
  HDC dc = nullptr;
  if (SUCCEEDED(surface->GetDC(FALSE, &dc)) && dc) {
    DrawIconEx(dc, position.x, position.y, ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
    surface->ReleaseDC(nullptr);
  }
  return composedTexture;
}

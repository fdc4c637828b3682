// The caret as Windows tells it: GetGUIThreadInfo, the accessible caret
// object (oleacc), and UI Automation through the hand-declared interfaces.
// Every COM object here is made and released on the reader thread, in the
// multithreaded apartment; the watchdog only calls CoCancelCall.
#include <windows.h>
#include <ole2.h>
#include <oleacc.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/bureau_entree.h"
#include "input/curseur_ecriture.h"
#include "input/uia_declarations.h"

namespace curseur_ecriture {

namespace {

// Two 4-byte fields, six 8-byte handles and a 16-byte RECT make 72, so this holds only in a 64-bit
// build.
static_assert(sizeof(GUITHREADINFO) == 72);

// IID_IAccessible, here rather than from the libraries: oleacc and uuid both
// define it, and taking it from either can collide with the other at link.
constexpr IID kIidAccessible = {0x618736E0, 0x3C3D, 0x11CF,
                                {0x81, 0x0C, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Windows 10 DPI calls, looked up at run time: older systems lack them.
using FnGetWindowDpiAwarenessContext = HANDLE(WINAPI*)(HWND);
using FnSetThreadDpiAwarenessContext = HANDLE(WINAPI*)(HANDLE);
using FnGetAwarenessFromDpiAwarenessContext = int(WINAPI*)(HANDLE);
using FnLogicalToPhysicalPointForPerMonitorDPI = BOOL(WINAPI*)(HWND, POINT*);
constexpr int kParEcran = 2;  // DPI_AWARENESS_PER_MONITOR_AWARE

struct FonctionsDpi {
  FnGetWindowDpiAwarenessContext contexteFenetre = nullptr;
  FnSetThreadDpiAwarenessContext poserContexte = nullptr;
  FnGetAwarenessFromDpiAwarenessContext conscience = nullptr;
  FnLogicalToPhysicalPointForPerMonitorDPI versPhysique = nullptr;
};

template <class F>
F chercher(HMODULE m, const char* nom) {
  // A missing module or export gives null, and versEcran tests each pointer before calling it.
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, nom))) : nullptr;
}

const FonctionsDpi& dpi() {
  // Looked up once, on first use. GetModuleHandleW adds no reference to user32, so there is
  // nothing to free.
  static const FonctionsDpi f = [] {
    FonctionsDpi r;
    HMODULE u = GetModuleHandleW(L"user32.dll");
    r.contexteFenetre = chercher<FnGetWindowDpiAwarenessContext>(u, "GetWindowDpiAwarenessContext");
    r.poserContexte = chercher<FnSetThreadDpiAwarenessContext>(u, "SetThreadDpiAwarenessContext");
    r.conscience = chercher<FnGetAwarenessFromDpiAwarenessContext>(
        u, "GetAwarenessFromDpiAwarenessContext");
    r.versPhysique = chercher<FnLogicalToPhysicalPointForPerMonitorDPI>(
        u, "LogicalToPhysicalPointForPerMonitorDPI");
    return r;
  }();
  return f;
}

template <class T>
void liberer(T*& p) {
  // The interfaces are C-style tables, so the object is passed explicitly. Clearing the pointer
  // makes a second call do nothing.
  if (p) p->lpVtbl->Release(p);
  p = nullptr;
}

class PlageWindows final : public Plage {
 public:
  // Takes over the caller's reference without adding one; the destructor gives it back.
  explicit PlageWindows(uia::TextRange* r) : r_(r) {}
  ~PlageWindows() override { liberer(r_); }

  bool rectangles(std::vector<double>& nombres) override {
    SAFEARRAY* sa = nullptr;
    if (FAILED(r_->lpVtbl->GetBoundingRectangles(r_, &sa)) || !sa) return false;
    bool ok = false;
    VARTYPE type = VT_EMPTY;
    LONG bas = 0, haut = -1;
    // The element type is checked before the data is read as doubles; another type would be
    // misread.
    if (SafeArrayGetDim(sa) == 1 && SUCCEEDED(SafeArrayGetVartype(sa, &type)) && type == VT_R8 &&
        SUCCEEDED(SafeArrayGetLBound(sa, 1, &bas)) && SUCCEEDED(SafeArrayGetUBound(sa, 1, &haut))) {
      void* donnees = nullptr;
      if (SUCCEEDED(SafeArrayAccessData(sa, &donnees))) {
        // Both bounds are inclusive: 0 to 7 is 8 numbers, or two rectangles. An empty array, 0 to
        // -1, gives 0.
        const LONG n = haut - bas + 1;
        const double* d = static_cast<const double*>(donnees);
        nombres.assign(d, d + (n > 0 ? n : 0));
        // The numbers are copied by now. The array must be unlocked before SafeArrayDestroy, which
        // refuses a locked one.
        SafeArrayUnaccessData(sa);
        ok = true;
      }
    }
    SafeArrayDestroy(sa);
    return ok;
  }

  std::unique_ptr<Plage> cloner() override {
    uia::TextRange* c = nullptr;
    if (FAILED(r_->lpVtbl->Clone(r_, &c)) || !c) return nullptr;
    return std::make_unique<PlageWindows>(c);
  }

  bool deplacerFin(int unites, int& deplace) override {
    return deplacer(uia::kExtremiteFin, unites, deplace);
  }
  bool deplacerDebut(int unites, int& deplace) override {
    return deplacer(uia::kExtremiteDebut, unites, deplace);
  }

 private:
  bool deplacer(int extremite, int unites, int& deplace) {
    // Cleared first so that a failed call does not leave an earlier count. Negative units move
    // backwards, and the count keeps that sign.
    deplace = 0;
    return SUCCEEDED(
        r_->lpVtbl->MoveEndpointByUnit(r_, extremite, uia::kUniteCaractere, unites, &deplace));
  }
  uia::TextRange* r_;
};

class ElementWindows final : public Element {
 public:
  explicit ElementWindows(uia::Element* e) : e_(e) {}
  ~ElementWindows() override { liberer(e_); }

  bool plageCurseur(std::unique_ptr<Plage>& plage, bool& active) override {
    uia::TextPattern* motif = nullptr;
    if (FAILED(e_->lpVtbl->GetCurrentPatternAs(e_, uia::kPatternTexte2, uia::kIidTextPattern2,
                                               reinterpret_cast<void**>(&motif))) ||
        !motif)
      return false;
    BOOL actif = FALSE;
    uia::TextRange* r = nullptr;
    const HRESULT hr = motif->lpVtbl->GetCaretRange(motif, &actif, &r);
    // The range holds its own reference, so the pattern can go before the result is examined.
    liberer(motif);
    if (FAILED(hr) || !r) {
      if (r) r->lpVtbl->Release(r);
      return false;
    }
    plage = std::make_unique<PlageWindows>(r);
    active = actif != FALSE;
    return true;
  }

  bool premiereSelection(std::unique_ptr<Plage>& plage) override {
    uia::TextPattern* motif = nullptr;
    if (FAILED(e_->lpVtbl->GetCurrentPatternAs(e_, uia::kPatternTexte, uia::kIidTextPattern,
                                               reinterpret_cast<void**>(&motif))) ||
        !motif)
      return false;
    uia::TextRangeArray* tableau = nullptr;
    const HRESULT hr = motif->lpVtbl->GetSelection(motif, &tableau);
    liberer(motif);
    if (FAILED(hr) || !tableau) return false;
    int n = 0;
    uia::TextRange* r = nullptr;
    // No selection can come back as an empty array, so the length is checked before the first item
    // is asked for. Further selections are ignored.
    if (SUCCEEDED(tableau->lpVtbl->get_Length(tableau, &n)) && n >= 1)
      if (FAILED(tableau->lpVtbl->GetElement(tableau, 0, &r))) r = nullptr;
    // The item obtained above has its own reference and outlives the array.
    liberer(tableau);
    if (!r) return false;
    plage = std::make_unique<PlageWindows>(r);
    return true;
  }

  bool rectangle(std::int32_t& gauche, std::int32_t& haut, std::int32_t& droite,
                 std::int32_t& bas) override {
    RECT r{};
    if (FAILED(e_->lpVtbl->get_CurrentBoundingRectangle(e_, &r))) return false;
    gauche = r.left;
    haut = r.top;
    droite = r.right;
    bas = r.bottom;
    return true;
  }

 private:
  uia::Element* e_;
};

class PlateformeWindows final : public Plateforme {
 public:
  std::int64_t maintenantMs() override { return horlogeMs(); }
  bool dormir(std::int64_t ms) override {
    Sleep(static_cast<DWORD>(ms));
    return true;
  }
  // S_FALSE, meaning COM was already initialised on this thread, counts as success too; it also
  // has to be balanced by CoUninitialize.
  bool initialiserCom() override { return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  void libererCom() override { CoUninitialize(); }
  // Applies to the calling thread only, so the reader must call it itself before the watchdog can
  // cancel its calls.
  bool activerAnnulation() override { return SUCCEEDED(CoEnableCallCancellation(nullptr)); }
  std::uint32_t filCourant() override { return GetCurrentThreadId(); }
  bool annuler(std::uint32_t fil) override { return SUCCEEDED(CoCancelCall(fil, 0)); }

  void suivreBureau() override {
    HDESK bureau = OpenInputDesktop(0, FALSE, GENERIC_READ);
    if (!bureau) return;
    wchar_t large[128] = {};
    char nom[128] = {};
    // One character is held back from the size, so the zeroed buffer stays terminated.
    if (GetUserObjectInformationW(bureau, UOI_NAME, large, sizeof large - sizeof(wchar_t), nullptr)) {
      if (WideCharToMultiByte(CP_UTF8, 0, large, -1, nom, sizeof nom, nullptr, nullptr) == 0)
        nom[0] = 0;
    }
    CloseDesktop(bureau);
    // Nothing to do when the name is unreadable, is the agent's current desktop, or is the one
    // last followed here. This runs before each reading, so the last test keeps the same name from
    // being followed again each time.
    if (nom[0] == 0 || std::strcmp(nom, agent::bureauCourant()) == 0 ||
        std::strcmp(nom, dernierNom_) == 0)
      return;
    const std::size_t n = std::min(std::strlen(nom), sizeof dernierNom_ - 1);
    std::memcpy(dernierNom_, nom, n);
    dernierNom_[n] = 0;
    agent::suivreBureauEntree();
  }

  bool creerAutomation() override {
    if (FAILED(CoCreateInstance(uia::kClsidAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                uia::kIidAutomation, reinterpret_cast<void**>(&automation_))) ||
        !automation_) {
      // elementFocalise relies on null here to mean that UI Automation is unavailable.
      automation_ = nullptr;
      return false;
    }
    uia::Automation* deux = nullptr;
    // The newer interface is optional: without it the default timeouts stay. These calls do not
    // pass through appelDepuisMs, so the watchdog does not cover them and the 300 ms limits are
    // set here instead.
    if (SUCCEEDED(automation_->lpVtbl->QueryInterface(automation_, uia::kIidAutomation2,
                                                      reinterpret_cast<void**>(&deux))) &&
        deux) {
      deux->lpVtbl->put_ConnectionTimeout(deux, static_cast<DWORD>(kAppelBloqueMs));
      deux->lpVtbl->put_TransactionTimeout(deux, static_cast<DWORD>(kAppelBloqueMs));
      liberer(deux);
    }
    return true;
  }

  bool caretWin32(Rectangle& r, bool& cache) override {
    // Kept in a member because caretMsaa takes the focused window from it, so lire must call this
    // method first. Clearing it, also on failure, keeps a previous reading's window from being
    // reused.
    info_ = {};
    info_.cbSize = sizeof info_;
    cache = false;
    // Thread 0 asks for the foreground thread.
    if (!GetGUIThreadInfo(0, &info_)) {
      info_ = {};
      return false;
    }
    const bool clignote = (info_.flags & GUI_CARETBLINKING) != 0;
    cache = info_.hwndCaret && !clignote;
    if (!info_.hwndCaret || !clignote || info_.rcCaret.bottom <= info_.rcCaret.top) return false;
    // Both corners are converted, not just one plus a size, since DPI scaling can change the width
    // and height as well.
    POINT a{info_.rcCaret.left, info_.rcCaret.top};
    POINT b{info_.rcCaret.right, info_.rcCaret.bottom};
    if (!versEcran(info_.hwndCaret, a, b)) return false;
    const LONG largeur = b.x - a.x;
    r = {a.x, a.y, largeur > 0 ? largeur : 0, b.y - a.y};
    return r.hauteur >= 1;
  }

  bool caretMsaa(Rectangle& r, std::atomic<std::int64_t>& appelDepuisMs) override {
    HWND fenetre = info_.hwndFocus ? info_.hwndFocus : GetForegroundWindow();
    if (!fenetre) return false;
    DWORD_PTR resultat = 0;
    // This call carries its own 300 ms limit and is not watched. A zero result means the window
    // offers no caret object.
    if (!SendMessageTimeoutW(fenetre, WM_GETOBJECT, 0, static_cast<LPARAM>(OBJID_CARET),
                             SMTO_ABORTIFHUNG | SMTO_BLOCK, static_cast<UINT>(kAppelBloqueMs),
                             &resultat) ||
        resultat == 0)
      return false;
    IAccessible* objet = nullptr;
    // Each call gets its own start time, and so its own 300 ms. A cancelled call returns a
    // failure, which ends this origin.
    appelDepuisMs = maintenantMs();
    const HRESULT hr = ObjectFromLresult(static_cast<LRESULT>(resultat), kIidAccessible, 0,
                                         reinterpret_cast<void**>(&objet));
    appelDepuisMs = kAucunAppel;
    if (FAILED(hr) || !objet) return false;
    VARIANT moi;
    VariantInit(&moi);
    moi.vt = VT_I4;
    moi.lVal = CHILDID_SELF;
    long x = 0, y = 0, l = 0, h = 0;
    appelDepuisMs = maintenantMs();
    const HRESULT lieu = objet->accLocation(&x, &y, &l, &h, moi);
    appelDepuisMs = kAucunAppel;
    // Releasing the object can also call into the other application, so it is watched like the
    // others.
    appelDepuisMs = maintenantMs();
    objet->Release();
    appelDepuisMs = kAucunAppel;
    // Only S_OK will do: S_FALSE is a success code too, but it comes without a location.
    if (lieu != S_OK || h <= 0) return false;
    r = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
         static_cast<std::int32_t>(l > 0 ? l : 0), static_cast<std::int32_t>(h)};
    return true;
  }

  std::unique_ptr<Element> elementFocalise() override {
    if (!automation_) return nullptr;
    uia::Element* e = nullptr;
    if (FAILED(automation_->lpVtbl->GetFocusedElement(automation_, &e)) || !e) return nullptr;
    return std::make_unique<ElementWindows>(e);
  }

 private:
  // The caret's client corners to screen pixels, under the window's own DPI
  // awareness (physical pixels for a window that is not per-monitor aware).
  static bool versEcran(HWND fenetre, POINT& a, POINT& b) {
    const FonctionsDpi& f = dpi();
    HANDLE contexte = f.contexteFenetre ? f.contexteFenetre(fenetre) : nullptr;
    // On systems without these calls the corners are converted under the thread's own awareness.
    if (!contexte || !f.poserContexte) return ClientToScreen(fenetre, &a) && ClientToScreen(fenetre, &b);
    // The change affects the whole thread, so the former context is restored before any return,
    // even when a conversion fails.
    HANDLE avant = f.poserContexte(contexte);
    const bool ok = ClientToScreen(fenetre, &a) && ClientToScreen(fenetre, &b);
    if (avant) f.poserContexte(avant);
    if (!ok) return false;
    // For a window that is not per-monitor aware, the points are still in its scaled coordinates.
    // On a primary screen at 150 %, logical 200 in a DPI-unaware window becomes physical 300.
    const bool parEcran = f.conscience && f.conscience(contexte) == kParEcran;
    if (!parEcran && f.versPhysique)
      return f.versPhysique(fenetre, &a) && f.versPhysique(fenetre, &b);
    return true;
  }

  GUITHREADINFO info_{};
  uia::Automation* automation_ = nullptr;  // kept for the process's life
  char dernierNom_[128] = {};
};

}  // namespace

// Never destroyed: the detached reader uses it until the process ends.
Plateforme& plateforme() {
  static PlateformeWindows* p = new PlateformeWindows;
  return *p;
}

}  // namespace curseur_ecriture

// The foreground window's calls on user32 and DWM.
#include <windows.h>
#include <dwmapi.h>

#include "input/repere.h"

// Lets repere.h spell out the style bits without including windows.h, while the build fails if
// they differ from the SDK values.
static_assert(repere::kStyleTitre == WS_CAPTION && repere::kStyleAgrandie == WS_MAXIMIZE);

namespace {

HWND hwnd(repere::Systeme::Fenetre f) { return reinterpret_cast<HWND>(f); }

repere::Cadre cadreDe(const RECT& r) {
  return repere::Cadre{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                       static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)};
}

class Fenetres final : public repere::Systeme {
 public:
  Fenetre premierPlan() override { return reinterpret_cast<Fenetre>(GetForegroundWindow()); }
  std::uint32_t filEtProcessus(Fenetre f, std::uint32_t& pid) override {
    DWORD p = 0;
    const DWORD fil = GetWindowThreadProcessId(hwnd(f), &p);
    pid = p;
    return fil;
  }
  bool cadreEtendu(Fenetre f, repere::Cadre& c) override {
    RECT r{};
    // On failure c is left untouched, and lirePremierPlan falls back to rectangle.
    if (DwmGetWindowAttribute(hwnd(f), DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r) != S_OK)
      return false;
    c = cadreDe(r);
    return true;
  }
  bool rectangle(Fenetre f, repere::Cadre& c) override {
    RECT r{};
    if (!GetWindowRect(hwnd(f), &r)) return false;
    c = cadreDe(r);
    return true;
  }
  bool classe(Fenetre f, wchar_t* nom) override {
    // GetClassNameW returns the number of characters copied, 0 on failure, and its size argument
    // includes the NUL.
    return GetClassNameW(hwnd(f), nom, static_cast<int>(repere::kClasseMax)) > 0;
  }
  std::uint32_t style(Fenetre f) override {
    // On 64-bit Windows the value is a sign-extended LONG_PTR when the top style bit (WS_POPUP) is
    // set; the mask keeps the 32 style bits.
    return static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd(f), GWL_STYLE) & 0xFFFFFFFF);
  }
  bool client(Fenetre f, repere::Cadre& c) override {
    RECT r{};
    if (!GetClientRect(hwnd(f), &r)) return false;
    // GetClientRect answers relative to the window, with left and top at 0, so both corners need
    // converting to screen pixels; c is written only once both succeed.
    POINT hautGauche{r.left, r.top}, basDroite{r.right, r.bottom};
    if (!ClientToScreen(hwnd(f), &hautGauche) || !ClientToScreen(hwnd(f), &basDroite)) return false;
    c = repere::Cadre{static_cast<std::int32_t>(hautGauche.x), static_cast<std::int32_t>(hautGauche.y),
                      static_cast<std::int32_t>(basDroite.x), static_cast<std::int32_t>(basDroite.y)};
    return true;
  }
  std::uint32_t processusCourant() override { return GetCurrentProcessId(); }
};

}  // namespace

repere::Systeme& repere::systeme() {
  // Built on the first call, with thread-safe initialisation; it holds no data members.
  static Fenetres s;
  return s;
}

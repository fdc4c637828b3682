// The pointer port on user32 and the shell.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <vector>

#include "input/input_injector.h"

// The shared code hands these values to SendInput unchanged, so a mismatch must stop the build
// rather than send another kind of input.
static_assert(souris::kDeplacer == MOUSEEVENTF_MOVE && souris::kGaucheBas == MOUSEEVENTF_LEFTDOWN &&
              souris::kGaucheHaut == MOUSEEVENTF_LEFTUP &&
              souris::kDroitBas == MOUSEEVENTF_RIGHTDOWN &&
              souris::kDroitHaut == MOUSEEVENTF_RIGHTUP &&
              souris::kMilieuBas == MOUSEEVENTF_MIDDLEDOWN &&
              souris::kMilieuHaut == MOUSEEVENTF_MIDDLEUP && souris::kMolette == MOUSEEVENTF_WHEEL &&
              souris::kMoletteH == MOUSEEVENTF_HWHEEL &&
              souris::kBureauVirtuel == MOUSEEVENTF_VIRTUALDESK &&
              souris::kAbsolu == MOUSEEVENTF_ABSOLUTE && souris::kCranMolette == WHEEL_DELTA);
// These indexes go straight to GetSystemMetrics, where a wrong one would quietly return another
// metric.
static_assert(souris::kSourisPresente == SM_MOUSEPRESENT && souris::kCxDoubleClic == SM_CXDOUBLECLK &&
              souris::kCyDoubleClic == SM_CYDOUBLECLK && souris::kXVirtuel == SM_XVIRTUALSCREEN &&
              souris::kYVirtuel == SM_YVIRTUALSCREEN && souris::kCxVirtuel == SM_CXVIRTUALSCREEN &&
              souris::kCyVirtuel == SM_CYVIRTUALSCREEN);
// infoCurseur passes the flags on raw, and the shared code tests them with its own constants.
static_assert(souris::kCurseurMontre == CURSOR_SHOWING &&
              souris::kCurseurSupprime == CURSOR_SUPPRESSED);
// 24 bytes is the 64-bit layout: two 4-byte fields, an 8-byte handle and an 8-byte point. A 32-bit
// build, with 20, stops here.
static_assert(sizeof(CURSORINFO) == 24);

namespace {

// Holds no state of its own, so one instance can serve several injectors. Methods that return a
// bool write their outputs only on success.
class PosteUser32 final : public InputInjector::Poste {
 public:
  int metrique(int index) override { return GetSystemMetrics(index); }
  void envoyerSouris(const souris::Entree& e) override {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = e.dx;
    in.mi.dy = e.dy;
    in.mi.mouseData = e.donnee;
    in.mi.dwFlags = e.drapeaux;
    // Zero makes Windows supply the time stamp itself.
    in.mi.time = 0;
    in.mi.dwExtraInfo = 0;
    SendInput(1, &in, sizeof in);
  }
  bool poserCurseur(std::int32_t x, std::int32_t y) override { return SetCursorPos(x, y) != 0; }
  bool lirePosition(std::int32_t& x, std::int32_t& y) override {
    POINT p{};
    if (!GetCursorPos(&p)) return false;
    x = p.x;
    y = p.y;
    return true;
  }
  bool infoCurseur(std::uint32_t& drapeaux, std::uintptr_t& curseur) override {
    CURSORINFO ci{};
    // GetCursorInfo fails unless the size is filled in before the call.
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) return false;
    drapeaux = ci.flags;
    curseur = reinterpret_cast<std::uintptr_t>(ci.hCursor);
    return true;
  }
  std::uintptr_t chargerCurseur(std::uint16_t idc) override {
    // A null instance loads the system's shared cursors: they must not be destroyed, and their
    // handles can be compared with the one GetCursorInfo returns.
    return reinterpret_cast<std::uintptr_t>(LoadCursorW(nullptr, MAKEINTRESOURCEW(idc)));
  }
  bool zoneConfinement(repere::Cadre& c) override {
    RECT r{};
    if (!GetClipCursor(&r)) return false;
    // The right and bottom edges are exclusive, which is why confine compares them with origin
    // plus size.
    c = repere::Cadre{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                      static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)};
    return true;
  }
  std::uint32_t tempsDoubleClic() override { return GetDoubleClickTime(); }
  void dormir(std::uint32_t ms) override { Sleep(ms); }
  std::int64_t maintenantUs() override {
    // A steady clock never goes back when the system time is changed, so durations stay valid; its
    // values mean nothing as a date.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Works in two calls: the first only counts the devices, the second fills the list. If devices
  // are added in between, the buffer is too small and the second call fails, giving -1.
  std::int64_t sourisVues() override {
    UINT n = 0;
    if (GetRawInputDeviceList(nullptr, &n, sizeof(RAWINPUTDEVICELIST)) == static_cast<UINT>(-1))
      return -1;
    if (n == 0) return 0;
    std::vector<RAWINPUTDEVICELIST> liste(n);
    const UINT lus = GetRawInputDeviceList(liste.data(), &n, sizeof(RAWINPUTDEVICELIST));
    if (lus == static_cast<UINT>(-1)) return -1;
    std::int64_t souris = 0;
    // lus is the number actually written, which may be below the size reserved if a device went
    // away between the calls.
    for (UINT i = 0; i < lus && i < liste.size(); ++i)
      if (liste[i].dwType == RIM_TYPEMOUSE) ++souris;
    return souris;
  }
  bool etatNotification(std::int64_t& etat) override {
    QUERY_USER_NOTIFICATION_STATE q{};
    if (SHQueryUserNotificationState(&q) != S_OK) return false;
    etat = static_cast<std::int64_t>(q);
    return true;
  }
  bool masqueALaFrappe(std::int64_t& oui) override {
    // This setting is written through the pointer as a BOOL, then reduced to 0 or 1 for the
    // reading.
    BOOL v = FALSE;
    if (!SystemParametersInfoW(SPI_GETMOUSEVANISH, 0, &v, 0)) return false;
    oui = v ? 1 : 0;
    return true;
  }
};

}  // namespace

InputInjector::Poste& InputInjector::posteSysteme() {
  // Built on the first call and kept until the process ends, so the references held by injectors
  // stay valid; C++ makes this first construction thread-safe.
  static PosteUser32 p;
  return p;
}

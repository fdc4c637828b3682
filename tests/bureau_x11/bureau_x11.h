// What the tests on wine's virtual display share: a top-level window with an
// edit control that records the mouse messages it gets, a message pump with
// a deadline, and screenshots of the whole display through imagemagick,
// kept under the build folder for a person to open.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace x11 {

// Pumps this thread's messages until `fait` holds or `ms` have passed.
inline bool pomperJusqua(const std::function<bool()>& fait, int ms = 3000) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (fait()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline void pomper(int ms) {
  pomperJusqua([] { return false; }, ms);
}

struct Clic {
  UINT message;
  int x, y;  // client coordinates
};

inline constexpr COLORREF kFond = RGB(30, 120, 200);  // 0x1E78C8 on screen

// A plain captioned window at (x, y, l, h), its client area painted kFond;
// it records the button messages its client area receives.
class FenetreEssai {
 public:
  FenetreEssai(int x, int y, int l, int h) {
    WNDCLASSW c{};
    c.lpfnWndProc = procedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    c.hbrBackground = CreateSolidBrush(kFond);
    c.lpszClassName = L"OrvaneEssaiX11";
    RegisterClassW(&c);
    fenetre = CreateWindowExW(0, L"OrvaneEssaiX11", L"essai", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x,
                              y, l, h, nullptr, nullptr, c.hInstance, this);
    SetWindowLongPtrW(fenetre, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~FenetreEssai() {
    if (fenetre) DestroyWindow(fenetre);
    pomper(50);
  }
  FenetreEssai(const FenetreEssai&) = delete;
  FenetreEssai& operator=(const FenetreEssai&) = delete;

  // An edit control over the left half of the client area; the right half
  // stays the window's own, for the clicks.
  HWND ajouterEdition() {
    RECT r;
    GetClientRect(fenetre, &r);
    edition = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_LEFT, 0, 0,
                              r.right / 2, 30, fenetre, nullptr, GetModuleHandleW(nullptr), nullptr);
    return edition;
  }

  // Foreground and focus, as a user's click would give them.
  bool auPremierPlan() {
    ShowWindow(fenetre, SW_SHOWNORMAL);
    SetForegroundWindow(fenetre);
    SetActiveWindow(fenetre);
    if (edition) SetFocus(edition);
    return pomperJusqua([&] {
      return GetForegroundWindow() == fenetre && (!edition || GetFocus() == edition);
    });
  }

  std::wstring texte() const {
    wchar_t t[256] = {};
    if (edition) GetWindowTextW(edition, t, 256);
    return t;
  }

  HWND fenetre = nullptr;
  HWND edition = nullptr;
  std::vector<Clic> clics;

 private:
  static LRESULT CALLBACK procedure(HWND f, UINT m, WPARAM w, LPARAM l) {
    auto* moi = reinterpret_cast<FenetreEssai*>(GetWindowLongPtrW(f, GWLP_USERDATA));
    switch (m) {
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
        if (moi) moi->clics.push_back({m, static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))});
        return 0;
      default:
        return DefWindowProcW(f, m, w, l);
    }
  }
};

// A screenshot of the whole display: `nom`.png kept in ORVANE_X11_CAPTURES
// (set by scripts/wine-x11-run.sh), and its pixels read back from a raw RGB
// copy made by imagemagick from that same file.
struct Capture {
  int largeur = 0, hauteur = 0;
  std::vector<std::uint8_t> rgb;
  std::string png;  // host path
  bool lue() const { return !rgb.empty(); }
  // The pixel at (x, y): 0xRRGGBB.
  std::uint32_t pixel(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * largeur + x) * 3;
    return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
};

inline std::string dossierDesCaptures() {
  const char* d = std::getenv("ORVANE_X11_CAPTURES");
  return d && *d ? d : std::string();
}

inline std::wstring cheminWine(const std::string& hote) {
  std::wstring w = L"Z:";
  for (char c : hote) w += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return w;
}

// Wine starts a host program without waiting for it (its process handle is
// signalled at once): the shell moves each finished file into place, and the
// raw copy appearing says both are done.
inline Capture capturer(const std::string& nom) {
  Capture c;
  const std::string dossier = dossierDesCaptures();
  if (dossier.empty()) return c;
  c.png = dossier + "/" + nom + ".png";
  const std::string brut = dossier + "/" + nom + ".rgb";
  DeleteFileW(cheminWine(brut).c_str());
  const std::string script = "import -window root '" + c.png + ".part.png' && mv '" + c.png +
                             ".part.png' '" + c.png + "' && convert '" + c.png +
                             "' -depth 8 'rgb:" + brut + ".part' && mv '" + brut + ".part' '" +
                             brut + "'";
  test::Enfant shell(test::Programme{"/bin/sh"}, {"-c", script});
  if (!shell.lance()) return c;
  c.largeur = GetSystemMetrics(SM_CXSCREEN);
  c.hauteur = GetSystemMetrics(SM_CYSCREEN);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 300 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(cheminWine(brut).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) Sleep(20);
  }
  if (h == INVALID_HANDLE_VALUE) return c;
  std::vector<std::uint8_t> v(static_cast<std::size_t>(c.largeur) * c.hauteur * 3);
  DWORD lu = 0;
  const BOOL ok = ReadFile(h, v.data(), static_cast<DWORD>(v.size()), &lu, nullptr);
  CloseHandle(h);
  DeleteFileW(cheminWine(brut).c_str());
  if (ok && lu == v.size()) c.rgb = std::move(v);
  return c;
}

}  // namespace x11

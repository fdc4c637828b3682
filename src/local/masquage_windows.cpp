// The masking thread on Windows: one layered, click-through, topmost window
// over the virtual screen, excluded from capture, re-asserted on the window
// events that could cover it. Only this thread touches the windows, the
// hooks and the font; other threads use the atomics and WM_APP+1.
#include <windows.h>
#include <dwmapi.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "agent/journal_agent.h"
#include "agent/version_windows.h"
#include "local/masquage.h"
#include "local/masquage_fil.h"
#include "local/textes.h"

namespace masquage {

namespace {

constexpr UINT kRepeindre = WM_APP + 1;
constexpr UINT_PTR kTicApplication = 1;
constexpr UINT_PTR kTicDiffere = 2;
const wchar_t kClasse[] = L"OrvaneMasquageEcran";

std::atomic<HWND> horlogeDuFil{nullptr};

HINSTANCE module() { return GetModuleHandleW(nullptr); }

RECT ecranVirtuel() {
  RECT r;
  r.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  r.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  r.right = r.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  r.bottom = r.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return r;
}

std::int64_t maintenantMs() { return static_cast<std::int64_t>(GetTickCount64()); }

class PlateformeWindows final : public Plateforme {
 public:
  HWND fenetre = nullptr;

  bool systemeSaitExclure() override {
    if (version_windows::exclusionDeCaptureSure()) return true;
    agentLog("masquage: Windows anterieur a 10 2004 \xE2\x80\x94 la fenetre serait noircie dans les "
             "captures au lieu d'en etre exclue ; ecran laisse visible");
    return false;
  }
  bool creer() override {
    const RECT v = ecranVirtuel();
    fenetre = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW |
                                  WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                              kClasse, L"", WS_POPUP, v.left, v.top, v.right - v.left,
                              v.bottom - v.top, nullptr, nullptr, module(), nullptr);
    if (!fenetre) {
      agentLog("masquage: fenetre impossible a creer (%lu)",
               static_cast<unsigned long>(GetLastError()));
      return false;
    }
    SetLayeredWindowAttributes(fenetre, 0, 255, LWA_ALPHA);
    return true;
  }
  bool exclureDeLaCapture() override {
    if (SetWindowDisplayAffinity(fenetre, WDA_EXCLUDEFROMCAPTURE)) return true;
    agentLog("masquage: exclusion de la capture refusee (%lu)",
             static_cast<unsigned long>(GetLastError()));
    return false;
  }
  bool exclusionConfirmee() override {
    DWORD affinite = 0;
    if (GetWindowDisplayAffinity(fenetre, &affinite) && affinite == WDA_EXCLUDEFROMCAPTURE)
      return true;
    agentLog("masquage: exclusion non appliquee (affinite %lu)", static_cast<unsigned long>(affinite));
    return false;
  }
  bool exclureDesApercus() override {
    const BOOL oui = TRUE;
    const HRESULT hr = DwmSetWindowAttribute(fenetre, DWMWA_EXCLUDED_FROM_PEEK, &oui, sizeof oui);
    if (SUCCEEDED(hr)) return true;
    agentLog("masquage: exclusion d'Aero Peek refusee (0x%08lx) \xE2\x80\x94 le masque peut "
             "s'estomper au survol des vignettes de la barre des taches",
             static_cast<unsigned long>(hr));
    return false;
  }
  bool montrer() override {
    ShowWindow(fenetre, SW_SHOWNOACTIVATE);
    return true;
  }
  bool transparenceConfirmee() override {
    struct Examen {
      HWND masque;
      bool touche;
    } examen{fenetre, false};
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR, HDC, LPRECT r, LPARAM p) -> BOOL {
          auto* e = reinterpret_cast<Examen*>(p);
          const POINT centre{(r->left + r->right) / 2, (r->top + r->bottom) / 2};
          const HWND sous = WindowFromPoint(centre);
          if (sous && GetAncestor(sous, GA_ROOT) == e->masque) e->touche = true;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&examen));
    if (examen.touche) {
      agentLog("masquage: la fenetre sous un point serait le masque \xE2\x80\x94 l'agent ne lirait "
               "plus a travers ; ecran laisse visible");
      return false;
    }
    agentLog("masquage: ecran du poste masque sur place");
    return true;
  }
  void cacher() override {
    if (fenetre) ShowWindow(fenetre, SW_HIDE);
  }
  void detruire() override {
    if (!fenetre) return;
    DestroyWindow(fenetre);
    fenetre = nullptr;
    agentLog("masquage: ecran du poste rendu");
  }
};

struct Fil {
  PlateformeWindows plateforme;
  Masque masque{&plateforme};
  HWND horloge = nullptr;
  Reaffirmation reaffirmation;
  unsigned long compteurs[8] = {};  // slots 0-5 of surface, re-assertions, deferred ones
  bool crochets = false;
  HWINEVENTHOOK premierPlan = nullptr;
  HWINEVENTHOOK montres = nullptr;
};
Fil* g_fil = nullptr;

void reaffirmer() {
  if (!g_fil) return;
  if (g_fil->plateforme.fenetre) {
    const RECT v = ecranVirtuel();
    SetWindowPos(g_fil->plateforme.fenetre, HWND_TOPMOST, v.left, v.top, v.right - v.left,
                 v.bottom - v.top, SWP_NOACTIVATE);
  }
  KillTimer(g_fil->horloge, kTicDiffere);
  g_fil->reaffirmation.faite(maintenantMs());
}

void CALLBACK surEvenement(HWINEVENTHOOK, DWORD evenement, HWND fenetre, LONG idObjet,
                           LONG idEnfant, DWORD, DWORD) {
  if (!g_fil) return;
  const Evenement genre = evenement == EVENT_SYSTEM_FOREGROUND ? kPremierPlanChange
                          : evenement == EVENT_OBJECT_SHOW     ? kObjetMontre
                                                               : kAutreEvenement;
  DWORD processus = 0;
  bool racine = false;
  std::uint32_t style = 0;
  if (fenetre) {
    GetWindowThreadProcessId(fenetre, &processus);
    racine = GetAncestor(fenetre, GA_ROOT) == fenetre;
    style = static_cast<std::uint32_t>(GetWindowLongPtrW(fenetre, GWL_EXSTYLE));
  }
  if (!menace(genre, idObjet, idEnfant, racine, style, processus == GetCurrentProcessId())) return;
  std::string classe;
  if (fenetre) {
    wchar_t nom[64];
    const int n = GetClassNameW(fenetre, nom, 64);
    for (int i = 0; i < n; ++i) classe += nom[i] < 0x80 ? static_cast<char>(nom[i]) : '?';
  }
  ++g_fil->compteurs[surface(genre, classe)];
  const std::int64_t d = g_fil->reaffirmation.evenement(maintenantMs());
  if (d == 0) {
    reaffirmer();
    ++g_fil->compteurs[6];
  } else if (d > 0) {
    SetTimer(g_fil->horloge, kTicDiffere, static_cast<UINT>(d), nullptr);
  }
}

HFONT policeDuMessage() {
  static bool tentee = false;
  static HFONT police = nullptr;
  if (tentee) return police;
  tentee = true;
  NONCLIENTMETRICSW m{};
  m.cbSize = 504;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, m.cbSize, &m, 0)) {
    agentLog("masquage: police des messages illisible \xE2\x80\x94 police du contexte gardee");
    return police;
  }
  police = CreateFontIndirectW(&m.lfMessageFont);
  if (!police)
    agentLog("masquage: police des messages non creee \xE2\x80\x94 police du contexte gardee");
  return police;
}

BOOL CALLBACK peindreEcran(HMONITOR, HDC dc, LPRECT ecran, LPARAM p) {
  const std::wstring& texte = *reinterpret_cast<const std::wstring*>(p);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(150, 150, 158));
  const HFONT police = policeDuMessage();
  const HGDIOBJ avant = police ? SelectObject(dc, police) : nullptr;
  // DT_VCENTER centres single lines only: measure the two lines, then
  // centre their block on the monitor.
  RECT mesure{0, 0, ecran->right - ecran->left, 0};
  DrawTextW(dc, texte.c_str(), static_cast<int>(texte.size()), &mesure,
            DT_NOPREFIX | DT_WORDBREAK | DT_CENTER | DT_CALCRECT);
  const Cadre c = centrer(Cadre{ecran->left, ecran->top, ecran->right, ecran->bottom},
                          ecran->right - ecran->left, mesure.bottom - mesure.top);
  RECT cible{c.gauche, c.haut, c.droite, c.bas};
  DrawTextW(dc, texte.c_str(), static_cast<int>(texte.size()), &cible,
            DT_NOPREFIX | DT_WORDBREAK | DT_CENTER);
  if (avant) SelectObject(dc, avant);
  return TRUE;
}

LRESULT CALLBACK procedure(HWND f, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      return 0;
    case WM_DISPLAYCHANGE:
      InvalidateRect(f, nullptr, TRUE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(f, &ps);
      RECT client;
      GetClientRect(f, &client);
      FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      SetViewportOrgEx(dc, -GetSystemMetrics(SM_XVIRTUALSCREEN),
                       -GetSystemMetrics(SM_YVIRTUALSCREEN), nullptr);
      const textes::Textes t = textes::copie();
      std::wstring texte(t.masque_1.begin(), t.masque_1.end());
      texte += L'\n';
      texte.append(t.masque_2.begin(), t.masque_2.end());
      EnumDisplayMonitors(dc, nullptr, peindreEcran, reinterpret_cast<LPARAM>(&texte));
      EndPaint(f, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(f, message, w, l);
  }
}

void installerCrochets() {
  g_fil->crochets = true;
  for (unsigned long& c : g_fil->compteurs) c = 0;
  g_fil->premierPlan = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                     surEvenement, 0, 0, WINEVENT_OUTOFCONTEXT);
  const DWORD e1 = g_fil->premierPlan ? 0 : GetLastError();
  g_fil->montres = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, surEvenement, 0, 0,
                                 WINEVENT_OUTOFCONTEXT);
  const DWORD e2 = g_fil->montres ? 0 : GetLastError();
  if (!g_fil->premierPlan || !g_fil->montres)
    agentLog("masquage: suivi des fenetres refuse par le systeme (premier plan %lu, fenetres "
             "montrees %lu) \xE2\x80\x94 le masque ne remonte que deux fois par seconde",
             static_cast<unsigned long>(e1), static_cast<unsigned long>(e2));
}

void retirerCrochets() {
  if (g_fil->premierPlan) UnhookWinEvent(g_fil->premierPlan);
  if (g_fil->montres) UnhookWinEvent(g_fil->montres);
  g_fil->premierPlan = g_fil->montres = nullptr;
  g_fil->crochets = false;
  const unsigned long* c = g_fil->compteurs;
  agentLog("masquage: %lu reaffirmation(s) sur evenement, dont %lu differee(s), demandees par %lu "
           "evenement(s) \xE2\x80\x94 premier plan %lu, apercus %lu, menus %lu, infobulles %lu, "
           "barre %lu, autres %lu",
           c[6], c[7], c[0] + c[1] + c[2] + c[3] + c[4] + c[5], c[0], c[1], c[2], c[3], c[4], c[5]);
}

// The class, then the message-only window and its tick. False, logged when
// `noter`, while the system refuses one of them.
bool preparer(Fil& f, bool noter) {
  static bool classeInscrite = false;
  if (!classeInscrite) {
    WNDCLASSW classe{};
    classe.lpfnWndProc = procedure;
    classe.hInstance = module();
    classe.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    classe.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    classe.lpszClassName = kClasse;
    if (!RegisterClassW(&classe)) {
      if (noter)
        agentLog("masquage: classe de fenetre refusee (%lu) \xE2\x80\x94 masquage indisponible",
                 static_cast<unsigned long>(GetLastError()));
      return false;
    }
    classeInscrite = true;
  }
  f.horloge = CreateWindowExW(0, kClasse, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module(), nullptr);
  if (f.horloge && SetTimer(f.horloge, kTicApplication, 500, nullptr)) {
    horlogeDuFil.store(f.horloge);
    return true;
  }
  const DWORD erreur = GetLastError();
  if (f.horloge) DestroyWindow(f.horloge);
  f.horloge = nullptr;
  if (noter)
    agentLog("masquage: fenetre de service du masquage refusee (%lu) \xE2\x80\x94 masquage "
             "indisponible, nouvel essai toutes les 5 s",
             static_cast<unsigned long>(erreur));
  return false;
}

}  // namespace

void fil::boucle() {
  // Never destroyed: the thread outlives the static destructors at exit.
  Fil& f = *new Fil;
  g_fil = &f;
  fil::preparerAvecReprise([&f](bool premiere) { return preparer(f, premiere); },
                           [] { Sleep(500); });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.hwnd == f.horloge && m.message == WM_TIMER && m.wParam == kTicApplication) {
      const Etat e = f.masque.appliquer(fil::voulu().load());
      if (e == kMasque) {
        reaffirmer();
        if (!f.crochets) installerCrochets();
      } else if (f.crochets) {
        retirerCrochets();
      }
      fil::etat().exchange(e);
      continue;
    }
    if (m.hwnd == f.horloge && m.message == WM_TIMER && m.wParam == kTicDiffere) {
      reaffirmer();
      ++f.compteurs[6];
      ++f.compteurs[7];
      continue;
    }
    if (m.hwnd == f.horloge && m.message == kRepeindre) {
      if (f.plateforme.fenetre) InvalidateRect(f.plateforme.fenetre, nullptr, TRUE);
      continue;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

void redessiner() {
  if (const HWND h = horlogeDuFil.load()) PostMessageW(h, kRepeindre, 0, 0);
}

}  // namespace masquage

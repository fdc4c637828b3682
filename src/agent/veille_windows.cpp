// The Windows side of standby: WTS session lock state, LockWorkStation, and
// the monitor power-off sent to a hidden window of our own on a short-lived
// thread (SendMessage may wait on a hung system, never the caller).
#include <windows.h>
#include <wtsapi32.h>

#include <exception>
#include <atomic>
#include <chrono>
#include <thread>

#include "agent/journal_agent.h"
#include "agent/veille.h"
#include "agent/wts_complements_windows.h"

namespace veille {
namespace {

class PlateformeWindows final : public Plateforme {
 public:
  bool sessionVerrouillee() override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return false;
    LPWSTR tampon = nullptr;
    DWORD octets = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session,
                                     wts_complements::kSessionInfoEx, &tampon, &octets) ||
        tampon == nullptr)
      return false;
    bool verrouillee = false;
    if (octets >= wts_complements::kOctetsLus) {
      const auto* info = reinterpret_cast<const wts_complements::InfoEx*>(tampon);
      verrouillee = info->Level == 1 && info->Data.WTSInfoExLevel1.SessionId == session &&
                    info->Data.WTSInfoExLevel1.SessionFlags == wts_complements::kEtatVerrouille;
    }
    WTSFreeMemory(tampon);
    return verrouillee;
  }

  void demanderLeVerrou() override {
    if (!LockWorkStation())
      agentLog("veille: LockWorkStation refuse (%lu)", static_cast<unsigned long>(GetLastError()));
  }

  void attendreMs(int ms) override {
    if (ms <= 0) return;
    Sleep(static_cast<DWORD>(ms));
  }

  std::int64_t maintenantMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void eteindreLEcran() override {
    if (enCours_.exchange(true)) return;
    // Nothing may leave the detached thread (it would end the process), and
    // a thread that could not start must not leave the next request refused.
    try {
      std::thread([this] {
        try {
          eteindre();
        } catch (...) {
          agentLog("veille: extinction de l'ecran interrompue par une erreur");
        }
        enCours_.store(false);
      }).detach();
    } catch (const std::exception& e) {
      enCours_.store(false);
      agentLog("veille: fil d'extinction impossible (%s) — ecran laisse allume", e.what());
    }
  }

  void noter(const char* texte) override { agentLog("%s", texte); }

 private:
  static void eteindre() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = DefWindowProcW;
    c.hInstance = instance;
    c.lpszClassName = L"OrvaneVeilleEcran";
    RegisterClassExW(&c);  // already there from an earlier screen-off: fine
    HWND fenetre = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"OrvaneVeilleEcran", L"",
                                   WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (fenetre == nullptr) {
      agentLog("veille: fenetre de l'extinction refusee (%lu) — ecran laisse allume",
               static_cast<unsigned long>(GetLastError()));
      return;
    }
    DWORD_PTR resultat = 0;
    if (SendMessageTimeoutW(fenetre, WM_SYSCOMMAND, SC_MONITORPOWER, 2, SMTO_ABORTIFHUNG,
                            kDelaiExtinctionMs, &resultat) != 0)
      agentLog("veille: ecran eteint");
    else
      agentLog("veille: extinction de l'ecran sans reponse (%lu)",
               static_cast<unsigned long>(GetLastError()));
    DestroyWindow(fenetre);
  }

  std::atomic<bool> enCours_{false};
};

}  // namespace

Plateforme& plateforme() {
  // Never destroyed: a detached screen-off thread may still use it while the
  // process exits.
  static PlateformeWindows* p = new PlateformeWindows;
  return *p;
}

}  // namespace veille

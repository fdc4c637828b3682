// The power watcher's thread: a message-only window for suspend and resume,
// and a hidden top-level window for the end of the Windows session (message-
// only windows never receive WM_ENDSESSION).
#include <windows.h>

#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/journal_agent.h"
#include "agent/power_watch.h"

namespace {

// The state of the watch last started; both window procedures write through
// it. Set before the thread that reads it starts.
std::atomic<std::atomic<std::uint8_t>*> g_status{nullptr};

// Which started watchers have made their windows, for attendreFenetres.
std::mutex gMutexPret;
std::condition_variable gPret;
unsigned gDemarres = 0;
unsigned gPrets = 0;

LRESULT CALLBACK procVeille(HWND fenetre, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_POWERBROADCAST) {
    if (auto* etat = g_status.load()) {
      const std::uint8_t avant = etat->load();
      const std::uint8_t apres = power_watch::apresDiffusion(avant, wParam);
      if (apres != avant) etat->exchange(apres);
    }
    return TRUE;
  }
  return DefWindowProcW(fenetre, message, wParam, lParam);
}

LRESULT CALLBACK procFinDeSession(HWND fenetre, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ENDSESSION &&
      power_watch::arretDeWindows(wParam, static_cast<std::uint64_t>(lParam))) {
    if (auto* etat = g_status.load()) {
      etat->exchange(power_watch::kArretDeWindows);
      agentLog("alimentation: Windows s'arrete — le telephone est prevenu");
      // Windows ends the process soon after we answer; holding the message
      // gives the session time to carry the new state to the phone.
      Sleep(power_watch::kRetenueFinDeSessionMs);
      return 0;
    }
  }
  return DefWindowProcW(fenetre, message, wParam, lParam);
}

HWND creerFenetre(HINSTANCE instance, const wchar_t* classe, WNDPROC procedure, HWND parent) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = procedure;
  c.hInstance = instance;
  c.lpszClassName = classe;
  // A second watcher in the same process finds the class already there.
  RegisterClassExW(&c);
  return CreateWindowExW(0, classe, L"", 0, 0, 0, 0, 0, parent, nullptr, instance, nullptr);
}

void signalerPret(unsigned generation) {
  {
    std::lock_guard<std::mutex> garde(gMutexPret);
    if (generation > gPrets) gPrets = generation;
  }
  gPret.notify_all();
}

void surveillerSansFilet(unsigned generation);

// Nothing may leave the detached thread: it would end the process.
void surveiller(unsigned generation) {
  try {
    surveillerSansFilet(generation);
  } catch (const std::exception& e) {
    agentLog("alimentation: surveillance arretee sur une erreur (%s)", e.what());
  } catch (...) {
    agentLog("alimentation: surveillance arretee sur une erreur");
  }
}

void surveillerSansFilet(unsigned generation) {
  HINSTANCE instance = GetModuleHandleW(nullptr);

  HWND veille = creerFenetre(instance, L"OrvanePowerWatch", procVeille, HWND_MESSAGE);
  HPOWERNOTIFY inscription = nullptr;
  DWORD erreur = veille != nullptr ? ERROR_SUCCESS : GetLastError();
  if (veille != nullptr) {
    inscription = RegisterSuspendResumeNotification(veille, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (inscription == nullptr) erreur = GetLastError();
  }
  if (inscription == nullptr)
    agentLog("alimentation: inscription a la veille refusee (%lu) — le telephone ne sera pas prevenu",
             static_cast<unsigned long>(erreur));

  HWND finDeSession = creerFenetre(instance, L"OrvaneFinDeSession", procFinDeSession, nullptr);
  if (finDeSession == nullptr)
    agentLog("alimentation: fenetre de fin de session refusee (%lu) — le telephone ne sera pas "
             "prevenu de l'arret",
             static_cast<unsigned long>(GetLastError()));

  signalerPret(generation);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

void PowerWatch::start() {
  g_status.store(&etat);
  unsigned generation;
  {
    std::lock_guard<std::mutex> garde(gMutexPret);
    generation = ++gDemarres;
  }
  try {
    std::thread(surveiller, generation).detach();
  } catch (const std::exception& e) {
    agentLog("alimentation: surveillance impossible (%s) — le telephone ne sera pas prevenu",
             e.what());
  }
}

namespace power_watch {

bool attendreFenetres(std::chrono::milliseconds delai) {
  std::unique_lock<std::mutex> verrou(gMutexPret);
  return gPret.wait_for(verrou, delai, [] { return gPrets >= gDemarres; });
}

}  // namespace power_watch

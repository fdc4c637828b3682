// The task scheduler start: schtasks.exe from the system folder, hidden.
#include <windows.h>

#include "agent/tasks_watch.h"

namespace agent::taches {
namespace {

class LanceurWindows final : public Lanceur {
 public:
  std::wstring dossierSysteme() override {
    wchar_t tampon[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(tampon, MAX_PATH);
    // On success `n` excludes the terminator; if the buffer is too small it is the size needed,
    // hence the upper bound. Empty makes commandeDeRelance give no command.
    return n > 0 && n < MAX_PATH ? std::wstring(tampon, n) : std::wstring();
  }
  Issue lancer(const Commande& commande, std::uint32_t delaiMs, std::uint32_t& code) override {
    std::wstring ligne = commande.ligne;  // CreateProcessW may write into it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // The explicit application path prevents a search for the bare "schtasks" that begins `ligne`.
    if (!CreateProcessW(commande.application.c_str(), ligne.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return Issue::nonLance;
    const DWORD r = WaitForSingleObject(pi.hProcess, delaiMs);
    DWORD c = 1;
    // After a timeout the process is still running and this reads STILL_ACTIVE (259), not a real
    // exit code; callers must look at the returned Issue first.
    if (!GetExitCodeProcess(pi.hProcess, &c)) c = 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    code = c;
    return r == WAIT_OBJECT_0 ? Issue::fini : Issue::tropLong;
  }
};

}  // namespace

Lanceur& lanceurDuPoste() {
  // Never destroyed, so the detached watch thread can still use it while the process exits.
  static auto* l = new LanceurWindows();
  return *l;
}

}  // namespace agent::taches

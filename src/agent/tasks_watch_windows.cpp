#include <winsock2.h>
#include <windows.h>

#include "agent/tasks_watch.h"
#include "port/tcp.h"

namespace agent::taches {
namespace {

class SystemeWindows final : public Systeme {
 public:
  bool sonder(std::uint16_t port, const std::function<void(std::uint16_t)>& pendant) override {
    port::DemarrageReseau reseau;  // counted: harmless beside other holders
    if (!reseau.ok()) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in vers{};
    vers.sin_family = AF_INET;
    vers.sin_port = htons(port);
    vers.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&vers), sizeof vers) != 0) {
      closesocket(s);
      return false;
    }
    sockaddr_in moi{};
    int n = sizeof moi;
    const bool lu = getsockname(s, reinterpret_cast<sockaddr*>(&moi), &n) == 0;
    pendant(lu ? ntohs(moi.sin_port) : 0);
    closesocket(s);
    return true;
  }
  void dormirUneSeconde() override { Sleep(1000); }
};

class LanceurWindows final : public Lanceur {
 public:
  std::wstring dossierSysteme() override {
    wchar_t tampon[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(tampon, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(tampon, n) : std::wstring();
  }
  Issue lancer(const Commande& commande, std::uint32_t delaiMs, std::uint32_t& code) override {
    std::wstring ligne = commande.ligne;  // CreateProcessW may write into it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(commande.application.c_str(), ligne.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return Issue::nonLance;
    const DWORD r = WaitForSingleObject(pi.hProcess, delaiMs);
    DWORD c = 1;
    if (!GetExitCodeProcess(pi.hProcess, &c)) c = 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    code = c;
    return r == WAIT_OBJECT_0 ? Issue::fini : Issue::tropLong;
  }
};

}  // namespace

Systeme& systemeDuPoste() {
  static auto* s = new SystemeWindows();
  return *s;
}
Lanceur& lanceurDuPoste() {
  static auto* l = new LanceurWindows();
  return *l;
}

}  // namespace agent::taches

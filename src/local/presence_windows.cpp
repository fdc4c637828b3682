// The notification-area icon on Windows: a hidden window on a thread of its
// own that drives the Icone (presence_icone.h) over Shell_NotifyIconW, the
// icon's menu, and the launch of the desktop app. Other threads only write
// the atomic, hand the announcement over and post WM_APP+2..4.
#include <windows.h>
#include <shellapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/journal_agent.h"
#include "agent/securite_noyau.h"
#include "local/fil_detache.h"
#include "local/presence.h"
#include "local/presence_icone.h"
#include "local/textes.h"

namespace presence {

namespace {

// Only this first message comes from the shell, through uCallbackMessage. The other three are
// posted by the public functions below and carry no parameters, because their data travels
// separately.
constexpr UINT kRappelDuShell = WM_APP + 1;
constexpr UINT kPriseEnMain = WM_APP + 2;
constexpr UINT kTextes = WM_APP + 3;
constexpr UINT kAnnonce = WM_APP + 4;
constexpr UINT_PTR kTicRepos = 1;
const wchar_t kClasse[] = L"OrvanePresence";
const wchar_t kPythonw[] = L"\\python\\pythonw.exe";
const wchar_t kArgumentsFenetre[] = L"-m desktop.launcher";
const wchar_t kDossierTaches[] = L"\\agent-tasks";

// Null until fil() has built the Icone. Until then poster() and retirer() do nothing.
std::atomic<HWND> g_fenetre{nullptr};
// Kept outside the message so that a state set before the window exists is still there for fil()
// to read.
std::atomic<bool> g_priseEnMain{false};
// Registered at run time, so it cannot be a case label in procedure(). Zero means it has no value
// yet, and procedure() then skips the comparison.
UINT g_barreNee = 0;
Icone* g_icone = nullptr;  // the icon thread's, never destroyed
std::once_flag g_demarrage;

// A wchar_t is one UTF-16 unit on Windows, so copying unit by unit keeps surrogate pairs intact.
std::wstring large(const std::u16string& t) { return std::wstring(t.begin(), t.end()); }

void poster(UINT message) {
  if (const HWND f = g_fenetre.load()) PostMessageW(f, message, 0, 0);
}

// Cuts the text to place - 1 units and always terminates it: with a place of 64, at most 63 units
// are kept. A place of 0 would wrap around, so it must be at least 1.
void copier(wchar_t* dest, std::size_t place, const std::wstring& src) {
  const std::size_t n = src.size() < place - 1 ? src.size() : place - 1;
  src.copy(dest, n);
  dest[n] = L'\0';
}

// The shell's side of the icon, on the icon thread.
class CoquilleWindows final : public Coquille {
 public:
  HWND fenetre = nullptr;
  HICON icones[2] = {nullptr, nullptr};  // resource 1 (no control), 2 (control)

  bool ajouter(bool prise, const std::u16string& bulle) override {
    NOTIFYICONDATAW d = donnees(prise, bulle);
    if (!Shell_NotifyIconW(NIM_ADD, &d)) return false;
    // Version 4 has to be requested after each add. It puts the event in the low word of lParam
    // and the anchor point in wParam, which is what procedure() and montrerMenu() read.
    d.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &d);
    return true;
  }
  bool modifier(bool prise, const std::u16string& bulle) override {
    NOTIFYICONDATAW d = donnees(prise, bulle);
    return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
  }
  bool annoncer(bool prise, const std::u16string& bulle, const std::u16string& texte) override {
    NOTIFYICONDATAW d = donnees(prise, bulle);
    // The balloon flag is set here and not in donnees(), so an ordinary modifier() does not show
    // an announcement.
    d.uFlags |= NIF_INFO;
    copier(d.szInfoTitle, 64, L"Orvane");
    copier(d.szInfo, 256, large(texte));
    d.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
  }

 private:
  // Describes the whole icon for both adding and modifying. The shell identifies it by the hWnd
  // and uID pair, which retirer() must repeat exactly.
  NOTIFYICONDATAW donnees(bool prise, const std::u16string& bulle) const {
    NOTIFYICONDATAW d{};
    d.cbSize = 976;
    d.hWnd = fenetre;
    d.uID = 1;
    // Under version 4 the standard tooltip is hidden unless NIF_SHOWTIP asks for it.
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kRappelDuShell;
    d.hIcon = icones[prise ? 1 : 0];
    copier(d.szTip, 128, large(bulle));
    return d;
  }
};

std::function<bool()>& serviceDesTaches() {
  static std::function<bool()> f;
  return f;
}

// Derives every path from the folder of the running executable: C:\A\x.exe gives
// C:\A\python\pythonw.exe, started in C:\A\agent-tasks.
void lancerLaFenetreDuPoste() {
  wchar_t chemin[260] = {};
  const DWORD n = GetModuleFileNameW(nullptr, chemin, 260);
  // A path that does not fit returns the buffer size, 260, so 259 leaves out the terminator. A
  // failure returns 0 and gives an empty string.
  std::wstring dossier(chemin, n < 260 ? n : 259);
  const auto barre = dossier.rfind(L'\\');
  dossier = barre == std::wstring::npos ? std::wstring() : dossier.substr(0, barre);
  const std::wstring application = dossier + kPythonw;
  // The quotes keep a folder name with spaces from being split into several arguments.
  const std::wstring ligne = L"\"" + application + L"\" " + kArgumentsFenetre;
  const std::wstring travail = dossier + kDossierTaches;
  if (!lancerSousLaPersonne(std::u16string(application.begin(), application.end()),
                            std::u16string(ligne.begin(), ligne.end()),
                            std::u16string(travail.begin(), travail.end()), CREATE_NO_WINDOW))
    agentLog("presence: fenetre du poste non ouverte");
}

// Runs the launch on a thread of its own so that the icon's message loop keeps turning. The flag
// admits one launch at a time, and a click during that launch is dropped.
void ouvrir() {
  static std::atomic<bool> enCours{false};
  if (enCours.exchange(true)) return;
  // Called from the window procedure: a refused thread must not throw
  // through it. The next click tries again.
  if (!local_fil::demarrerDetache(
          [] {
            // The service is called before the launch, and its answer does not decide whether the
            // window is opened.
            if (serviceDesTaches()) serviceDesTaches()();
            lancerLaFenetreDuPoste();
            enCours.store(false);
          },
          "presence"))
    enCours.store(false);
}

void montrerMenu(HWND fenetre, WPARAM ancre) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const std::wstring texte = large(textes::copie().ouvrir);
  AppendMenuW(menu, MF_STRING, 1, texte.c_str());
  SetMenuDefaultItem(menu, 1, FALSE);
  // Without the foreground, the menu would stay open when the user clicks elsewhere. The WM_NULL
  // posted after the menu closes completes this known arrangement.
  SetForegroundWindow(fenetre);
  // The cast to short restores the sign, since a monitor left of the primary one has negative
  // coordinates: 0xFF38 must read as -200, not 65336.
  const int x = static_cast<short>(LOWORD(ancre));
  const int y = static_cast<short>(HIWORD(ancre));
  // With TPM_RETURNCMD the call returns the chosen id, or 0 when the menu is dismissed, and no
  // WM_COMMAND is sent.
  const BOOL choix = TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, x, y,
                                      fenetre, nullptr);
  PostMessageW(fenetre, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (choix == 1) ouvrir();
}

// Runs on the icon thread, which is why it may call the Icone without a lock. The null tests cover
// messages that arrive before fil() has built it.
LRESULT CALLBACK procedure(HWND f, UINT message, WPARAM w, LPARAM l) {
  // The shell broadcasts this message when the taskbar is created again, for instance after
  // Explorer restarts, and earlier icons are then gone.
  if (g_barreNee != 0 && message == g_barreNee) {
    if (g_icone) g_icone->barreRecreee();
    return 0;
  }
  switch (message) {
    case WM_TIMER:
      if (w == kTicRepos && g_icone) g_icone->ticDeRepos();
      return 0;
    case kPriseEnMain:
      // Reads the current value instead of a message parameter, so several queued messages all
      // apply the latest state.
      if (g_icone) g_icone->priseEnMain(g_priseEnMain.load());
      return 0;
    case kTextes:
      if (g_icone) g_icone->textesChanges();
      return 0;
    case kAnnonce:
      if (g_icone) g_icone->annonceRemise();
      return 0;
    case kRappelDuShell:
      switch (LOWORD(l)) {
        case WM_CONTEXTMENU: montrerMenu(f, w); break;
        case NIN_SELECT:
        case NIN_KEYSELECT: ouvrir(); break;
        default: break;
      }
      return 0;
    default:
      return DefWindowProcW(f, message, w, l);
  }
}

// Body of the icon thread. The window must be created here, because Windows delivers its messages
// to the thread that created it.
void fil() {
  g_barreNee = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSW classe{};
  classe.lpfnWndProc = procedure;
  classe.hInstance = GetModuleHandleW(nullptr);
  classe.lpszClassName = kClasse;
  HWND fenetre = nullptr;
  // A hidden top-level window and not a message-only one, because message-only windows do not
  // receive broadcasts such as TaskbarCreated.
  if (RegisterClassW(&classe))
    fenetre = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, kClasse, L"", WS_POPUP, 0, 0, 0,
                              0, nullptr, nullptr, classe.hInstance, nullptr);
  if (!fenetre) {
    agentLog("presence: fenetre de l'icone refusee (%lu) \xE2\x80\x94 l'agent ne se signale pas sur "
             "ce PC",
             static_cast<unsigned long>(GetLastError()));
    return;
  }
  // Windows drops messages from a process of lower integrity unless the window allows them, and
  // Explorer may run lower than the agent.
  if (!ChangeWindowMessageFilterEx(fenetre, g_barreNee, MSGFLT_ALLOW, nullptr) ||
      !ChangeWindowMessageFilterEx(fenetre, kRappelDuShell, MSGFLT_ALLOW, nullptr))
    agentLog("presence: messages de la barre des taches non autorises (%lu)",
             static_cast<unsigned long>(GetLastError()));
  // Never destroyed, like the thread that uses them.
  auto* coquille = new CoquilleWindows;
  coquille->fenetre = fenetre;
  // The small icon size for the system DPI, so the image is loaded at the size used in the
  // notification area.
  const int taille = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForSystem());
  for (int id = 1; id <= 2; ++id) {
    // Resource 1 goes to index 0 and resource 2 to index 1. A failed load leaves a null handle and
    // the thread carries on.
    coquille->icones[id - 1] = static_cast<HICON>(
        LoadImageW(classe.hInstance, MAKEINTRESOURCEW(id), IMAGE_ICON, taille, taille, 0));
    if (!coquille->icones[id - 1])
      agentLog("presence: icone %d des ressources (ressources.h) non chargee en %dx%d (%lu) "
               "\xE2\x80\x94 la zone de notification n'a pas d'image",
               id, taille, taille, static_cast<unsigned long>(GetLastError()));
  }
  g_icone = new Icone(coquille);
  // Published after g_icone is set and before the flag is read below. priseEnMain() does the
  // reverse, writing the flag and then reading the window, so a change made at this moment is seen
  // by at least one side.
  g_fenetre.exchange(fenetre);
  if (!g_icone->demarrer(g_priseEnMain.load()))
    agentLog("presence: barre des taches pas encore prete \xE2\x80\x94 l'icone se reposera");
  // Drives ticDeRepos(), and is started even when the first attempt to show the icon failed.
  SetTimer(fenetre, kTicRepos, kReposMs, nullptr);
  MSG m;
  // The comparison with 0 ends the loop on WM_QUIT and also on the -1 that GetMessageW returns for
  // an error.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// When the process account cannot be read this answers false, and the launch takes the ordinary
// path.
bool estSystemeLocal() {
  const auto compte = agent::compteDuProcessus();
  return compte && *compte == agent::compteSysteme();
}

}  // namespace

void demarrer() {
  std::call_once(g_demarrage, [] { local_fil::demarrerDetache(fil, "presence"); });
}

void priseEnMain(bool enCours) {
  // The value is written before the message is posted, so the icon thread cannot wake up and read
  // the old one.
  g_priseEnMain.exchange(enCours);
  poster(kPriseEnMain);
}

void textesChanges() { poster(kTextes); }

void annoncer(const std::u16string& texte) {
  // Handed over before the post, so that the message finds the announcement waiting.
  remettreAnnonce(texte);
  poster(kAnnonce);
}

// Needs only the window and the icon number, so it calls the shell directly without going through
// the icon thread.
void retirer() {
  const HWND f = g_fenetre.load();
  if (!f) return;
  NOTIFYICONDATAW d{};
  d.cbSize = 976;
  d.hWnd = f;
  d.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &d);
}

// No lock guards the stored function, so it has to be set before a click can reach ouvrir().
void brancherServiceDesTaches(std::function<bool()> demande) {
  serviceDesTaches() = std::move(demande);
}

// Starts a program as the session's user by one of two paths, chosen by the agent's own account.
// True means the process was created, not that it is still running.
bool lancerSousLaPersonne(const std::u16string& application, const std::u16string& ligneDeCommande,
                          const std::u16string& dossier, std::uint32_t drapeaux) {
  const std::wstring app = large(application);
  std::wstring ligne = large(ligneDeCommande);  // CreateProcess may write into it
  const std::wstring travail = large(dossier);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The interactive desktop, where the user can see the window. It is an array because lpDesktop
  // takes a non-const pointer.
  wchar_t bureau[] = L"winsta0\\default";
  si.lpDesktop = bureau;
  PROCESS_INFORMATION pi{};
  if (!estSystemeLocal()) {
    // An ordinary agent already runs as the session's user; only LocalSystem
    // may (and must) borrow the user's token.
    if (!CreateProcessW(app.c_str(), ligne.data(), nullptr, nullptr, FALSE, drapeaux, nullptr,
                        travail.empty() ? nullptr : travail.c_str(), &si, &pi)) {
      agentLog("lancement: Windows n'a rien lance sous le compte de la session %lu (%lu)",
               static_cast<unsigned long>(session), static_cast<unsigned long>(GetLastError()));
      return false;
    }
    // Closing these handles does not stop the new process; keeping them would leak two handles per
    // launch.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }
  HANDLE jeton = nullptr;
  // This call is reserved for LocalSystem and fails when no user is logged on to the session.
  if (!WTSQueryUserToken(session, &jeton)) {
    agentLog("lancement: rien n'est lance \xE2\x80\x94 compte de la session %lu illisible (%lu)",
             static_cast<unsigned long>(session), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  void* environnement = nullptr;
  // Without an environment block the launch is still tried, and a null pointer makes the child
  // take the agent's own environment.
  if (!CreateEnvironmentBlock(&environnement, jeton, FALSE)) environnement = nullptr;
  // The block is in Unicode, and CREATE_UNICODE_ENVIRONMENT is required for it to be read that
  // way.
  const BOOL ok = CreateProcessAsUserW(jeton, app.c_str(), ligne.data(), nullptr, nullptr, FALSE,
                                       drapeaux | CREATE_UNICODE_ENVIRONMENT, environnement,
                                       travail.empty() ? nullptr : travail.c_str(), &si, &pi);
  // Saved at once, because the cleanup calls below may overwrite the last error.
  const DWORD erreur = GetLastError();
  if (environnement) DestroyEnvironmentBlock(environnement);
  CloseHandle(jeton);
  if (!ok) {
    agentLog("lancement: Windows n'a rien lance sous le compte de la session %lu (%lu)",
             static_cast<unsigned long>(session), static_cast<unsigned long>(erreur));
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace presence

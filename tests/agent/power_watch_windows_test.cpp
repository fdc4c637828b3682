// The watcher's real windows and message pump, reached the way Windows
// reaches them: found by class and sent the power and end-of-session messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/journal_agent.h"
#include "agent/power_watch.h"
#include "support.h"

namespace {

std::size_t occurrences(const std::string& texte, const std::string& motif) {
  std::size_t n = 0;
  for (std::size_t i = 0; (i = texte.find(motif, i)) != std::string::npos; i += motif.size()) ++n;
  return n;
}

LRESULT envoyer(HWND fenetre, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR reponse = 0xdead;
  const LRESULT ok =
      SendMessageTimeoutW(fenetre, message, wParam, lParam, SMTO_NORMAL, 10000, &reponse);
  EXPECT_NE(ok, 0) << "message " << message << " unanswered";
  return static_cast<LRESULT>(reponse);
}

// Wine without a display creates no top-level window unless its graphics
// driver is the null one; the choice is read when the process's first window
// is made, so it is set here, before the watcher starts. Nothing on Windows.
void pilotGraphiqueNulSousWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
  HKEY cle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &cle, nullptr) != ERROR_SUCCESS)
    return;
  static const wchar_t kNul[] = L"null";
  RegSetValueExW(cle, L"Graphics", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNul), sizeof kNul);
  RegCloseKey(cle);
}

TEST(PowerWatchWindows, WindowsFollowPowerAndEndOfSession) {
  pilotGraphiqueNulSousWine();
  std::error_code ec;
  std::filesystem::remove(cheminJournalAgent(), ec);
  static PowerWatch surveillance;
  surveillance.etat = power_watch::kEveille;
  surveillance.start();
  ASSERT_TRUE(power_watch::attendreFenetres(std::chrono::seconds(10)));

  HWND veille = FindWindowExW(HWND_MESSAGE, nullptr, L"OrvanePowerWatch", nullptr);
  ASSERT_NE(veille, nullptr);
  HWND fin = FindWindowW(L"OrvaneFinDeSession", nullptr);
  ASSERT_NE(fin, nullptr) << test::lireFichier(cheminJournalAgent());
  EXPECT_FALSE(IsWindowVisible(fin));
  // Top-level (it must get WM_ENDSESSION), not message-only.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"OrvaneFinDeSession", nullptr), nullptr);

  struct Pas {
    HWND fenetre;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT reponse;
    std::uint8_t etat;
  };
  const Pas pas[] = {
      {veille, WM_POWERBROADCAST, PBT_APMSUSPEND, 0, TRUE, 2},
      {veille, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0, TRUE, 2},
      {veille, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, TRUE, 0},
      {veille, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0, TRUE, 0},
      {veille, WM_POWERBROADCAST, PBT_APMSUSPEND, 0, TRUE, 2},
      {veille, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, TRUE, 0},
      // A log-off and a cancelled end leave the state alone.
      {fin, WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF), 0, 0},
      {fin, WM_ENDSESSION, FALSE, 0, 0, 0},
      // The end-of-session window does not take power events.
      {fin, WM_POWERBROADCAST, PBT_APMSUSPEND, 0, 0, 0},
  };
  for (const auto& p : pas) {
    EXPECT_EQ(envoyer(p.fenetre, p.message, p.wParam, p.lParam), p.reponse)
        << p.message << " " << p.wParam;
    EXPECT_EQ(surveillance.etat.load(), p.etat) << p.message << " " << p.wParam;
  }
  const std::string ligne = "alimentation: Windows s'arrete — le telephone est prevenu";
  EXPECT_EQ(occurrences(test::lireFichier(cheminJournalAgent()), ligne), 0u);

  // Shutdown: the state changes before the answer, which is held back.
  const auto avant = std::chrono::steady_clock::now();
  EXPECT_EQ(envoyer(fin, WM_ENDSESSION, TRUE, 0), 0);
  const auto duree = std::chrono::steady_clock::now() - avant;
  EXPECT_EQ(surveillance.etat.load(), power_watch::kArretDeWindows);
  EXPECT_GE(duree, std::chrono::milliseconds(1500));
  EXPECT_EQ(occurrences(test::lireFichier(cheminJournalAgent()), ligne), 1u);

  // Nothing brings a shutdown back to awake.
  EXPECT_EQ(envoyer(veille, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  EXPECT_EQ(surveillance.etat.load(), power_watch::kArretDeWindows);
}

}  // namespace

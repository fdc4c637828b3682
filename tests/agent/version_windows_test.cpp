#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/version_windows.h"
#include "support.h"

namespace {

bool sousWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ORVANE_ENFANT(sonde_version) { return version_windows::exclusionDeCaptureSure() ? 1 : 0; }

// Wine reports, per program, the Windows version its settings name; a child
// started under each setting must get the probe's answer for that version.
TEST(VersionWindowsReelle, ProbeFollowsTheReportedVersion) {
  if (!sousWine()) {
    // On Windows itself: agree with the version the system keeps in the
    // shared user page (KUSER_SHARED_DATA), which no compatibility shim bends.
    const auto* page = reinterpret_cast<const volatile unsigned char*>(0x7FFE0000);
    const unsigned long majeure = *reinterpret_cast<const volatile ULONG*>(page + 0x26C);
    const unsigned long build = *reinterpret_cast<const volatile ULONG*>(page + 0x260) & 0xFFFF;
    EXPECT_EQ(version_windows::exclusionDeCaptureSure(),
              version_windows::exclusionPermise(majeure, build));
    return;
  }
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring nom(exe, n);
  nom = nom.substr(nom.find_last_of(L"\\/") + 1);
  const std::wstring cle = L"Software\\Wine\\AppDefaults\\" + nom;
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, cle.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                            nullptr, &h, nullptr),
            ERROR_SUCCESS);
  struct Cas {
    const wchar_t* version;
    int attendu;
  };
  // Debian's wine 8 knows no Windows with capture exclusion: its "win10" is
  // 10.0.18362, below the first build that has it; "win81" is 6.3, "win7" 6.1.
  // The answer true is covered by the rule's own table.
  const std::vector<Cas> cas = {{L"win10", 0}, {L"win81", 0}, {L"win7", 0}};
  for (const auto& c : cas) {
    const std::wstring v = c.version;
    ASSERT_EQ(RegSetValueExW(h, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    test::Enfant enfant("sonde_version", {});
    ASSERT_TRUE(enfant.lance());
    EXPECT_EQ(enfant.attendre(), c.attendu) << std::string(v.begin(), v.end());
  }
  RegDeleteValueW(h, L"Version");
  RegCloseKey(h);
  RegDeleteKeyW(HKEY_CURRENT_USER, cle.c_str());
}

}  // namespace

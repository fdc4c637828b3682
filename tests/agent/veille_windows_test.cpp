// The Windows platform of standby, run for real under wine: the session's
// lock state comes from WTS, whose answer wine does not give as "locked".
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/journal_agent.h"
#include "agent/veille.h"
#include "support.h"

namespace {

bool sousWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(VeilleWindows, LockNeverSeenUnderWine) {
  if (!sousWine()) GTEST_SKIP() << "would lock this Windows session";
  std::error_code ec;
  std::filesystem::remove(cheminJournalAgent(), ec);
  bool predicat = false;
  EXPECT_FALSE(veille::demander([&] {
    predicat = true;
    return false;
  }));
  EXPECT_FALSE(predicat);
  const std::string journal = test::lireFichier(cheminJournalAgent());
  EXPECT_NE(journal.find("veille: non constate\r\n"), std::string::npos) << journal.substr(0, 400);
  EXPECT_EQ(journal.find("veille: verrouillee"), std::string::npos);
  EXPECT_EQ(journal.find("veille: ecran"), std::string::npos);
  EXPECT_FALSE(veille::plateforme().sessionVerrouillee());
}

}  // namespace

// The watchdog's real restart request under wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/tasks_watch.h"
#include "chemin_essai.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// The mark file is the whole proof: it appears only if the copy in the current folder was the
// program started.
TEST(TachesWindows, APlantedSchtasksInTheCurrentFolderNeverRuns) {
  test::DossierTemporaire d;
  // The copied program picks its role from its own file name, so the target name is what makes it
  // write the mark.
  ASSERT_TRUE(fs::copy_file(test::cheminEssaiService(), d / "schtasks.exe"));
  wchar_t avant[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, avant);
  ASSERT_TRUE(SetCurrentDirectoryW(d.chemin().c_str()));
  // Wine's own schtasks.exe answers "/run" with 0.
  const bool resultat = agent::demanderLeServiceDesTaches();
  // Windows refuses to remove a process's current directory, so the test leaves the folder before
  // d goes out of scope.
  SetCurrentDirectoryW(avant);
  EXPECT_FALSE(fs::exists(d / "schtasks-plante.txt"));
  EXPECT_TRUE(resultat);
  // The planted program does leave its mark when started.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring app = (d / "schtasks.exe").wstring();
  std::wstring ligne = L"schtasks /run /tn OrvaneTasks";
  // Without this control run, a missing mark could simply mean that the copy cannot write one.
  ASSERT_TRUE(CreateProcessW(app.c_str(), ligne.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 15000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(fs::exists(d / "schtasks-plante.txt"));
}

}  // namespace

// The watchdog's real restart request and check under wine.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "agent/tasks_watch.h"
#include "essai_service/chemin_essai.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

TEST(TachesWindows, APlantedSchtasksInTheCurrentFolderNeverRuns) {
  test::DossierTemporaire d;
  ASSERT_TRUE(fs::copy_file(test::cheminEssaiService(), d / "schtasks.exe"));
  wchar_t avant[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, avant);
  ASSERT_TRUE(SetCurrentDirectoryW(d.chemin().c_str()));
  // Wine's own schtasks.exe answers "/run" with 0.
  const bool resultat = agent::demanderLeServiceDesTaches();
  SetCurrentDirectoryW(avant);
  EXPECT_FALSE(fs::exists(d / "schtasks-plante.txt"));
  EXPECT_TRUE(resultat);
  // The planted program does leave its mark when started.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring app = (d / "schtasks.exe").wstring();
  std::wstring ligne = L"schtasks /run /tn OrvaneTasks";
  ASSERT_TRUE(CreateProcessW(app.c_str(), ligne.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 15000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(fs::exists(d / "schtasks-plante.txt"));
}

TEST(TachesWindows, TheCheckReadsTheClientPortOfItsOwnConnection) {
  WSADATA w;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &w), 0);
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  int n = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  const std::uint16_t port = ntohs(a.sin_port);

  std::uint16_t vuClient = 0, vuServeur = 0, accepte = 0;
  agent::SourcesDesTaches src;
  src.identiteDuServeur = [&](std::uint16_t c, std::uint16_t s) {
    vuClient = c;
    vuServeur = s;
    // The connection is still open: the listener's side can be accepted.
    sockaddr_in pair{};
    int m = sizeof pair;
    SOCKET x = accept(l, reinterpret_cast<sockaddr*>(&pair), &m);
    if (x != INVALID_SOCKET) {
      accepte = ntohs(pair.sin_port);
      closesocket(x);
    }
    return agent::IdentiteDuServeur{true, "S-1-5-21-1-2-3-1001"};
  };
  src.compteDuServiceInscrit = [] { return std::optional<std::string>("S-1-5-21-1-2-3-1001"); };
  std::atomic<bool> averti{false};
  EXPECT_TRUE(agent::taches::controler(agent::taches::systemeDuPoste(), src, averti, port));
  EXPECT_EQ(vuServeur, port);
  EXPECT_NE(vuClient, 0);
  EXPECT_EQ(vuClient, accepte);
  closesocket(l);
  // Nothing listening any more: a miss.
  EXPECT_FALSE(agent::taches::controler(agent::taches::systemeDuPoste(), src, averti, port));
  WSACleanup();
}

}  // namespace

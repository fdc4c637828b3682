// A small stand-in program for the Windows tests: the winlogon.exe that wine
// does not run (the service test copies it under that name; the service
// starts its worker under this process's token), and the schtasks.exe that
// the watchdog test plants beside the agent, which must never be the one
// that runs.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::wstring cheminDeCeProgramme() {
  std::wstring tampon(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, tampon.data(), static_cast<DWORD>(tampon.size()));
  tampon.resize(n < tampon.size() ? n : 0);
  return tampon;
}

}  // namespace

int main() {
  const std::wstring moi = cheminDeCeProgramme();
  if (moi.size() >= 12 && _wcsicmp(moi.c_str() + moi.size() - 12, L"schtasks.exe") == 0) {
    // It leaves a mark beside itself when it runs.
    const std::wstring dossier = moi.substr(0, moi.find_last_of(L'\\') + 1);
    std::ofstream(std::filesystem::path(dossier + L"schtasks-plante.txt")) << "lance";
    return 0;
  }
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  const std::wstring role = argv && n > 1 ? argv[1] : L"";
  if (argv) LocalFree(argv);
  if (role == L"--winlogon") {
    Sleep(INFINITE);
    return 0;
  }
  return 2;
}

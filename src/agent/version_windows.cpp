/*
 * Asks ntdll for the running system's version and applies exclusionPermise to it; a missing
 * module, a missing export or a failed call gives false.
 */
#include <windows.h>

#include "agent/version_windows.h"

namespace version_windows {
namespace {

// ntdll's own signature; RTL_OSVERSIONINFOW is in the mingw headers.
using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

}  // namespace

bool exclusionDeCaptureSure() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto rtlGetVersion =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtlGetVersion == nullptr) return false;
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Zero is STATUS_SUCCESS; after any other status the version fields are not read.
  if (rtlGetVersion(&info) != 0) return false;
  return exclusionPermise(info.dwMajorVersion, info.dwBuildNumber);
}

}  // namespace version_windows

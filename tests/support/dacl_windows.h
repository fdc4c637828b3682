// Gives a file or folder the access list of an SDDL text, protected from
// inheritance: how the Windows tests plant a folder that others may write in.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

namespace test {

// ERROR_SUCCESS, or the first error met.
inline DWORD poserDacl(const std::filesystem::path& chemin, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return GetLastError();
  BOOL presente = FALSE, parDefaut = FALSE;
  PACL dacl = nullptr;
  DWORD e = ERROR_SUCCESS;
  if (!GetSecurityDescriptorDacl(sd, &presente, &dacl, &parDefaut)) {
    e = GetLastError();
  } else {
    std::wstring nom = chemin.wstring();
    e = SetNamedSecurityInfoW(nom.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  }
  LocalFree(sd);
  return e;
}

}  // namespace test

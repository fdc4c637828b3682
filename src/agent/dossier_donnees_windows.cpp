#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "agent/dossier_donnees.h"
#include "agent/securite_noyau.h"

namespace agent {
namespace {

std::wstring large(const char* ascii) {
  std::wstring w;
  for (; *ascii; ++ascii) w.push_back(static_cast<wchar_t>(*ascii));
  return w;
}

}  // namespace

bool creerDossierProtege(const std::filesystem::path& dossier) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(large(kSddlDossierDonnees).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL cree = CreateDirectoryW(dossier.c_str(), &sa);
  const DWORD erreur = GetLastError();
  LocalFree(sd);
  SetLastError(erreur);  // for the caller: ERROR_ALREADY_EXISTS, ERROR_INVALID_OWNER...
  return cree != FALSE;
}

void creerDossierDonnees(const std::filesystem::path& dossier) {
  const std::optional<std::string> compte = compteDuProcessus();
  if (!compte || memeCompte(compte, compteSysteme())) {
    // Never with inherited rights: those of %ProgramData% let users add files.
    creerDossierProtege(dossier);
    return;
  }
  CreateDirectoryW(dossier.c_str(), nullptr);
}

EtatDossier examinerDossier(const std::filesystem::path& dossier) {
  EtatDossier etat;
  // One handle for the attributes and the owner, so both describe the same
  // object; a reparse point is opened itself, not followed.
  HANDLE h = CreateFileW(dossier.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    etat.existe = !(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND);
    return etat;
  }
  etat.existe = true;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    etat.dossier = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    etat.lien = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  PSID proprietaire = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &proprietaire, nullptr,
                      nullptr, nullptr, &sd) == ERROR_SUCCESS) {
    char* texte = nullptr;
    if (proprietaire && ConvertSidToStringSidA(proprietaire, &texte)) {
      etat.proprietaire = std::string(texte);
      LocalFree(texte);
    }
    if (sd) LocalFree(sd);
  }
  CloseHandle(h);
  return etat;
}

}  // namespace agent

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "agent/dossier_donnees.h"
#include "agent/dossier_donnees_windows.h"
#include "agent/securite_noyau.h"

namespace agent {
namespace {

std::wstring large(const char* ascii) {
  std::wstring w;
  for (; *ascii; ++ascii) w.push_back(static_cast<wchar_t>(*ascii));
  return w;
}

// An environment variable, whole: empty when absent, or when it does not
// fit (it changed between the two reads).
std::wstring variable(const wchar_t* nom) {
  const DWORD besoin = GetEnvironmentVariableW(nom, nullptr, 0);
  if (besoin == 0) return std::wstring();
  std::vector<wchar_t> tampon(besoin, 0);
  const DWORD n = GetEnvironmentVariableW(nom, tampon.data(), besoin);
  if (n == 0 || n >= besoin) return std::wstring();
  return std::wstring(tampon.data(), n);
}

// Rights that let a grantee add, change or remove what a folder holds, or
// change who may: FILE_ADD_FILE is FILE_WRITE_DATA and FILE_ADD_SUBDIRECTORY
// is FILE_APPEND_DATA on a folder.
constexpr ACCESS_MASK kDroitsEcriture = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                        FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                        GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

std::string texteSid(PSID sid) {
  char* t = nullptr;
  if (!sid || !ConvertSidToStringSidA(sid, &t)) return std::string("?");
  std::string r(t);
  LocalFree(t);
  return r;
}

}  // namespace

std::vector<std::string> ecrivainsDeLaListe(const void* liste, bool presente) {
  std::vector<std::string> ecrivains;
  // No list at all grants everyone everything.
  if (!presente || liste == nullptr) {
    ecrivains.push_back("*");
    return ecrivains;
  }
  const ACL* acl = static_cast<const ACL*>(liste);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &ace)) {
      ecrivains.push_back("?");  // an entry that cannot be read may grant anything
      continue;
    }
    const auto* entete = static_cast<const ACE_HEADER*>(ace);
    if (entete->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials and audits
    if (entete->AceFlags & INHERIT_ONLY_ACE) continue;          // for new children only
    const auto* permis = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((permis->Mask & kDroitsEcriture) == 0) continue;
    const std::string sid = texteSid(const_cast<DWORD*>(&permis->SidStart));
    // CREATOR OWNER / CREATOR GROUP stand for the creator of a future child;
    // OWNER RIGHTS for the owner, which was checked apart.
    if (sid == "S-1-3-0" || sid == "S-1-3-1" || sid == "S-1-3-4") continue;
    ecrivains.push_back(sid);
  }
  return ecrivains;
}

std::optional<std::vector<std::string>> ecrivainsDuSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return std::nullopt;
  BOOL presente = FALSE, parDefaut = FALSE;
  PACL liste = nullptr;
  std::optional<std::vector<std::string>> r;
  if (GetSecurityDescriptorDacl(sd, &presente, &liste, &parDefaut))
    r = ecrivainsDeLaListe(liste, presente != FALSE);
  LocalFree(sd);
  return r;
}

std::filesystem::path dossierDonnees() {
  const std::wstring pd = variable(L"ProgramData");
  if (!pd.empty()) return std::filesystem::path(pd + L"\\Orvane");
  // GetTempPathW's answer ends with a backslash; 0 or more than the buffer
  // is a failure.
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path();
  return std::filesystem::path(std::wstring(temp, n) + L"Orvane");
}

std::filesystem::path dossierDuCompte() {
  PWSTR p = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p);
  std::filesystem::path r;
  if (SUCCEEDED(hr) && p) r = std::filesystem::path(std::wstring(p) + L"\\Orvane");
  CoTaskMemFree(p);
  return r;
}

namespace detail {
bool ajoutPossible(const std::filesystem::path& fichier) {
  HANDLE h = CreateFileW(fichier.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return true;
}
}  // namespace detail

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
  PACL liste = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &proprietaire, nullptr, &liste, nullptr, &sd) == ERROR_SUCCESS) {
    char* texte = nullptr;
    if (proprietaire && ConvertSidToStringSidA(proprietaire, &texte)) {
      etat.proprietaire = std::string(texte);
      LocalFree(texte);
    }
    BOOL presente = FALSE, parDefaut = FALSE;
    PACL dacl = nullptr;
    if (sd && GetSecurityDescriptorDacl(sd, &presente, &dacl, &parDefaut))
      etat.ecrivains = ecrivainsDeLaListe(dacl, presente != FALSE);
    else
      etat.ecrivains.push_back("?");
    if (sd) LocalFree(sd);
  } else {
    etat.ecrivains.push_back("?");
  }
  CloseHandle(h);
  return etat;
}

}  // namespace agent

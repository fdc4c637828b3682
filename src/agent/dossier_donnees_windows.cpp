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

namespace {

bool creerAvec(const std::filesystem::path& dossier, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(large(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL cree = CreateDirectoryW(dossier.c_str(), &sa);
  const DWORD erreur = GetLastError();
  LocalFree(sd);
  SetLastError(erreur);  // for the caller: ERROR_ALREADY_EXISTS, ERROR_INVALID_OWNER...
  return cree != FALSE;
}

}  // namespace

bool creerDossierProtege(const std::filesystem::path& dossier) {
  if (creerAvec(dossier, kSddlDossierDonnees)) return true;
  // Only LocalSystem (or a holder of the restore privilege) may make SYSTEM
  // the owner; an administrator makes its group the owner instead.
  if (GetLastError() != ERROR_INVALID_OWNER) return false;
  return creerAvec(dossier, kSddlDossierDonneesAdministrateurs);
}

bool processusAdministrateur() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrateurs = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &administrateurs))
    return false;
  // Only an enabled membership counts: a filtered token of an administrator
  // (not elevated) holds the group for denials only.
  BOOL membre = FALSE;
  if (!CheckTokenMembership(nullptr, administrateurs, &membre)) membre = FALSE;
  FreeSid(administrateurs);
  return membre != FALSE;
}

namespace {

// Fills what one open handle tells: kind, names, owner and writers.
void decrire(HANDLE h, EtatDossier& etat) {
  etat.existe = true;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    etat.dossier = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    etat.lien = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    etat.ordinaire = !etat.dossier && !etat.lien && GetFileType(h) == FILE_TYPE_DISK &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    etat.noms = info.nNumberOfLinks;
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
}

HANDLE ouvrirSansSuivre(const std::filesystem::path& chemin, DWORD acces) {
  // A reparse point is opened itself, not followed.
  return CreateFileW(chemin.c_str(), acces, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string utf8(const std::wstring& w) {
  const std::u8string u = std::filesystem::path(w).u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

EtatDossier examinerDossier(const std::filesystem::path& dossier) {
  EtatDossier etat;
  // One handle for the attributes and the owner, so both describe the same
  // object.
  HANDLE h = ouvrirSansSuivre(dossier, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    etat.existe = !(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND);
    return etat;
  }
  decrire(h, etat);
  CloseHandle(h);
  return etat;
}

namespace detail {

void creerDossierParDefaut(const std::filesystem::path& dossier) {
  CreateDirectoryW(dossier.c_str(), nullptr);
}

std::optional<std::vector<std::string>> nomsDans(const std::filesystem::path& dossier) {
  // Listing through a junction would list its target: only a real folder.
  const EtatDossier etat = examinerDossier(dossier);
  if (!etat.existe || etat.lien || !etat.dossier) {
    SetLastError(ERROR_DIRECTORY);
    return std::nullopt;
  }
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileW((dossier.native() + L"\\*").c_str(), &d);
  std::vector<std::string> noms;
  if (f == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return noms;
    return std::nullopt;
  }
  do {
    const std::wstring n = d.cFileName;
    if (n == L"." || n == L"..") continue;
    noms.push_back(utf8(n));
  } while (FindNextFileW(f, &d));
  const DWORD e = GetLastError();
  FindClose(f);
  if (e != ERROR_NO_MORE_FILES) {
    SetLastError(e);
    return std::nullopt;
  }
  return noms;
}

bool lireEtExaminer(const std::filesystem::path& fichier, std::size_t maximum, EtatDossier& etat,
                    std::string& contenu, bool& lu) {
  lu = false;
  contenu.clear();
  etat = EtatDossier{};
  HANDLE h = ouvrirSansSuivre(fichier, GENERIC_READ | READ_CONTROL);
  if (h == INVALID_HANDLE_VALUE) return false;
  decrire(h, etat);
  LARGE_INTEGER taille{};
  if (etat.ordinaire && GetFileSizeEx(h, &taille) && taille.QuadPart >= 0 &&
      static_cast<std::uint64_t>(taille.QuadPart) <= maximum) {
    lu = true;
    char tampon[8192];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, tampon, sizeof tampon, &n, nullptr)) {
        lu = false;
        break;
      }
      if (n == 0) break;
      contenu.append(tampon, n);
      if (contenu.size() > maximum) {
        lu = false;
        break;
      }
    }
    if (!lu) contenu.clear();
  }
  const DWORD e = GetLastError();
  CloseHandle(h);
  SetLastError(e);
  return true;
}

bool ecrireFichierNeuf(const std::filesystem::path& fichier, const std::string& contenu) {
  // CREATE_NEW never opens what is there, a link included; no descriptor:
  // the file takes the protected folder's inheritable entries.
  HANDLE h = CreateFileW(fichier.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t fait = 0; ok && fait < contenu.size();) {
    const std::size_t reste = contenu.size() - fait;
    const DWORD morceau = reste > 0x40000000u ? 0x40000000u : static_cast<DWORD>(reste);
    DWORD ecrit = 0;
    ok = WriteFile(h, contenu.data() + fait, morceau, &ecrit, nullptr) && ecrit > 0;
    fait += ecrit;
  }
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(fichier.c_str());
    SetLastError(e);
  }
  return ok;
}

bool protegerDossier(const std::filesystem::path& dossier) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          large(kSddlDossierDonneesAdministrateurs).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL presente = FALSE, parDefaut = FALSE;
  PACL dacl = nullptr;
  PSID proprietaire = nullptr;
  BOOL proprietaireParDefaut = FALSE;
  DWORD r = ERROR_INVALID_SECURITY_DESCR;
  HANDLE h = ouvrirSansSuivre(dossier, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    r = GetLastError();
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      r = ERROR_DIRECTORY;
    } else if (GetSecurityDescriptorDacl(sd, &presente, &dacl, &parDefaut) &&
               GetSecurityDescriptorOwner(sd, &proprietaire, &proprietaireParDefaut)) {
      r = SetSecurityInfo(h, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                              PROTECTED_DACL_SECURITY_INFORMATION,
                          proprietaire, nullptr, dacl, nullptr);
    }
    CloseHandle(h);
  }
  LocalFree(sd);
  SetLastError(r);
  return r == ERROR_SUCCESS;
}

bool renommer(const std::filesystem::path& de, const std::filesystem::path& vers) {
  // No MOVEFILE_REPLACE_EXISTING; a junction or symbolic link is renamed
  // itself.
  return MoveFileExW(de.c_str(), vers.c_str(), 0) != FALSE;
}

bool proprietaireDemandeGarde() {
  static const bool garde = [] {
    // A scratch folder that names Administrators as its owner, read back.
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return true;
    const std::filesystem::path essai =
        std::wstring(temp, n) + L"orvane-proprietaire-" + std::to_wstring(GetCurrentProcessId()) +
        L"-" + std::to_wstring(GetTickCount64());
    // Refused: the system checks who may be named, so it keeps what it allows.
    if (!creerAvec(essai, kSddlDossierDonneesAdministrateurs)) return true;
    const EtatDossier etat = examinerDossier(essai);
    RemoveDirectoryW(essai.c_str());
    return memeCompte(etat.proprietaire, groupeAdministrateurs());
  }();
  return garde;
}

unsigned long derniereErreur() { return GetLastError(); }

}  // namespace detail

}  // namespace agent

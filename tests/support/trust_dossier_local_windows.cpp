#include <windows.h>

#include <stdexcept>
#include <vector>

#include "trust_dossier_local.h"

namespace test {
namespace {

constexpr wchar_t kCle[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kValeur[] = L"Local AppData";

// The shell folder is one registry value for every wine process of the
// prefix, and test binaries run side by side: each holder takes this named
// mutex for its whole life, so no binary reads another's folder.
constexpr wchar_t kVerrou[] = L"Local\\OrvaneTestsLocalAppData";

struct Ancien {
  HANDLE verrou = nullptr;
  bool present = false;
  DWORD type = 0;
  std::vector<BYTE> donnees;
};

HKEY ouvrir() {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kCle, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      nullptr, &k, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("User Shell Folders inaccessible");
  return k;
}

}  // namespace

DossierLocalTemporaire::DossierLocalTemporaire() {
  auto* a = new Ancien;
  ancien_ = a;
  a->verrou = CreateMutexW(nullptr, FALSE, kVerrou);
  // Owned recursively by this thread; abandoned by a crashed holder is owned too.
  if (a->verrou) WaitForSingleObject(a->verrou, 120000);
  HKEY k = ouvrir();
  DWORD taille = 0;
  if (RegQueryValueExW(k, kValeur, nullptr, &a->type, nullptr, &taille) == ERROR_SUCCESS) {
    a->donnees.resize(taille);
    a->present = RegQueryValueExW(k, kValeur, nullptr, &a->type, a->donnees.data(), &taille) ==
                 ERROR_SUCCESS;
    a->donnees.resize(taille);
  }
  const std::wstring p = dossier_.chemin().wstring();
  RegSetValueExW(k, kValeur, 0, REG_SZ, reinterpret_cast<const BYTE*>(p.c_str()),
                 static_cast<DWORD>((p.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

DossierLocalTemporaire::~DossierLocalTemporaire() {
  auto* a = static_cast<Ancien*>(ancien_);
  try {
    HKEY k = ouvrir();
    if (a->present)
      RegSetValueExW(k, kValeur, 0, a->type, a->donnees.data(),
                     static_cast<DWORD>(a->donnees.size()));
    else
      RegDeleteValueW(k, kValeur);
    RegCloseKey(k);
  } catch (...) {
  }
  if (a->verrou) {
    ReleaseMutex(a->verrou);
    CloseHandle(a->verrou);
  }
  delete a;
}

}  // namespace test

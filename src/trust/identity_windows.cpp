/*
 * Supplies the Windows file work for the trust code: it finds the account's data folder, reads
 * small files whole and replaces a file by way of a temporary one. A write goes to the ".tmp"
 * sibling, is flushed and closed, and only then moved over the target, so a failure before the
 * move leaves the old content in place. Reads and writes report their outcome as enum values,
 * while an unknown data folder throws.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <stdexcept>

#include "trust/identity_fichiers.h"

namespace agent::fichiers {
namespace {

struct Poignee {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Poignee() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Resets h so that the destructor does not close the handle a second time, and reports a failed
  // close, which the destructor cannot do.
  bool fermer() {
    const bool ok = CloseHandle(h) != 0;
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

}  // namespace

std::wstring dossierOrvane() {
  PWSTR p = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p);
  if (FAILED(hr) || !p) {
    // The shell API asks the caller to free the buffer even when the call fails; null is accepted.
    CoTaskMemFree(p);
    throw std::runtime_error("dossier LocalAppData introuvable");
  }
  std::wstring d(p);
  CoTaskMemFree(p);
  return d + L"\\Orvane";
}

void creerDossier(const std::wstring& dossier) { CreateDirectoryW(dossier.c_str(), nullptr); }

wchar_t separateur() { return L'\\'; }

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr) != n)
    return {};
  return s;
}

ResultatLecture lire(const std::wstring& chemin, std::size_t maximum) {
  ResultatLecture r;
  Poignee f;
  f.h = CreateFileW(chemin.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Only a missing file or folder counts as Absent. A locked file stays Echec, so that a caller
    // does not take it for one it may create.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) r.etat = Lecture::Absent;
    else r.erreur = e;
    return r;
  }
  std::uint8_t tampon[8192];
  for (;;) {
    DWORD lu = 0;
    if (!ReadFile(f.h, tampon, sizeof tampon, &lu, nullptr)) {
      r.erreur = GetLastError();
      break;
    }
    if (lu == 0) {
      r.etat = Lecture::Lu;
      break;
    }
    // Checked before the append, so exactly `maximum` bytes still pass: with 10000, reads of 8192
    // and 1808 are kept, and one byte more is refused.
    if (r.octets.size() + lu > maximum) {
      r.erreur = ERROR_FILE_TOO_LARGE;
      break;
    }
    r.octets.insert(r.octets.end(), tampon, tampon + lu);
  }
  if (r.etat != Lecture::Lu) r.octets.clear();
  return r;
}

Ecriture ecrireEtRemplacer(const std::wstring& chemin, const std::uint8_t* p, std::size_t n) {
  const std::wstring tmp = chemin + L".tmp";
  Poignee f;
  f.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return Ecriture::OuvertureImpossible;
  bool ok = true;
  while (ok && n > 0) {
    // WriteFile takes a 32-bit length, so a large buffer goes out in pieces of at most 1 GiB.
    const DWORD morceau = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD ecrit = 0;
    ok = WriteFile(f.h, p, morceau, &ecrit, nullptr) && ecrit == morceau;
    p += morceau;
    n -= morceau;
  }
  ok = ok && FlushFileBuffers(f.h);
  // Closed even after a failed write, and before the move: the handle shares nothing, so the
  // rename would fail while it is open.
  if (!f.fermer()) ok = false;
  if (!ok) return Ecriture::EcritureIncomplete;
  if (!MoveFileExW(tmp.c_str(), chemin.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Ecriture::RemplacementImpossible;
  return Ecriture::Fait;
}

bool supprimer(const std::wstring& chemin) {
  if (DeleteFileW(chemin.c_str())) return true;
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

}  // namespace agent::fichiers

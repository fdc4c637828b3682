#include "agent/journal_agent.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/dossier_donnees.h"

namespace journal_agent {
namespace {

// In a strict process a log file that is a link, or a name of a file with
// other names, is someone else's file: refused.
bool fichierRefuse(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return true;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1;
}

// The Windows file calls behind ouvrirAjout and ecrireLigne. The append open
// shares read and write but not delete; the rotation open asks for delete
// while sharing read and write, so each excludes the other across processes.
class FichiersWindows {
 public:
  struct Fichier {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
  };
  using Poignee = Fichier;

  FichiersWindows(const std::wstring& chemin, bool strict) : chemin_(chemin), strict_(strict) {}

  Fichier ouvrirEnAjout() {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the
    // current end of the file, whoever else appended meanwhile.
    Fichier f{CreateFileW(chemin_.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | drapeaux(), nullptr)};
    derniere_ = f ? ERROR_SUCCESS : GetLastError();
    if (f && strict_ && fichierRefuse(f.h)) {
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      derniere_ = ERROR_ACCESS_DENIED;
    }
    return f;
  }
  bool echecParPartage() const { return derniere_ == ERROR_SHARING_VIOLATION; }
  void patienter() { Sleep(1); }

  bool taille(Fichier& f, std::uint64_t& out) {
    LARGE_INTEGER t;
    if (!GetFileSizeEx(f.h, &t)) return false;
    out = static_cast<std::uint64_t>(t.QuadPart);
    return true;
  }
  void ecrire(Fichier& f, const char* p, std::size_t n) {
    while (n > 0) {
      DWORD ecrit = 0;
      const DWORD morceau = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
      if (!WriteFile(f.h, p, morceau, &ecrit, nullptr) || ecrit == 0) return;
      p += ecrit;
      n -= ecrit;
    }
  }
  void fermer(Fichier& f) {
    if (f) CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
  }

  Poignee ouvrirPourRotation() {
    Poignee p{CreateFileW(chemin_.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | drapeaux(), nullptr)};
    if (p && strict_ && fichierRefuse(p.h)) fermer(p);
    return p;
  }
  void renommerEnPrecedent(Poignee& p) {
    const std::wstring& cible = cheminJournalAgentPrecedent().native();
    const std::size_t octetsNom = cible.size() * sizeof(wchar_t);
    std::vector<unsigned char> tampon(sizeof(FILE_RENAME_INFO) + octetsNom + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(tampon.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(octetsNom);
    std::memcpy(info->FileName, cible.data(), octetsNom);
    SetFileInformationByHandle(p.h, FileRenameInfo, info, static_cast<DWORD>(tampon.size()));
  }

 private:
  // A strict process opens a link itself, never what it points to.
  DWORD drapeaux() const { return strict_ ? FILE_FLAG_OPEN_REPARSE_POINT : 0; }

  const std::wstring& chemin_;
  const bool strict_;
  DWORD derniere_ = ERROR_SUCCESS;
};

}  // namespace
}  // namespace journal_agent

const std::filesystem::path& cheminJournalAgent() {
  const agent::DossierJournal& d = journal_agent::detail::dossierChoisi();
  static const std::filesystem::path chemin =
      d.dossier.empty() ? std::filesystem::path() : std::filesystem::path(d.dossier.native() + L"\\agent.log");
  return chemin;
}

const std::filesystem::path& cheminJournalAgentPrecedent() {
  static const std::filesystem::path chemin =
      cheminJournalAgent().empty() ? std::filesystem::path()
                                   : std::filesystem::path(cheminJournalAgent().native() + L".1");
  return chemin;
}

namespace journal_agent::detail {

Horodatage maintenantLocal() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return Horodatage{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

void ecrireSurLeSysteme(const std::string& ligne) {
  if (cheminJournalAgent().empty()) return;
  FichiersWindows acces(cheminJournalAgent().native(), dossierChoisi().strict);
  ecrireLigne(acces, ligne);
}

}  // namespace journal_agent::detail

#include "agent/journal_agent.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/dossier_donnees.h"

namespace journal_agent {
namespace {

std::wstring dossierDuJournal() {
  wchar_t tampon[260] = {};
  if (GetEnvironmentVariableW(L"ProgramData", tampon, 260) != 0)
    return std::wstring(tampon) + L"\\Orvane";
  wchar_t temp[260] = {};
  if (GetTempPathW(260, temp) != 0) return std::wstring(temp) + L"Orvane";
  return std::wstring();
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

  explicit FichiersWindows(const std::wstring& chemin) : chemin_(chemin) {}

  Fichier ouvrirEnAjout() {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the
    // current end of the file, whoever else appended meanwhile.
    Fichier f{CreateFileW(chemin_.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
    derniere_ = f ? ERROR_SUCCESS : GetLastError();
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
    return Poignee{CreateFileW(chemin_.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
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
  const std::wstring& chemin_;
  DWORD derniere_ = ERROR_SUCCESS;
};

}  // namespace
}  // namespace journal_agent

const std::filesystem::path& cheminJournalAgent() {
  static const std::filesystem::path chemin = [] {
    const std::wstring dossier = journal_agent::dossierDuJournal();
    agent::creerDossierDonnees(dossier);
    return std::filesystem::path(dossier + L"\\agent.log");
  }();
  return chemin;
}

const std::filesystem::path& cheminJournalAgentPrecedent() {
  static const std::filesystem::path chemin(cheminJournalAgent().native() + L".1");
  return chemin;
}

namespace journal_agent::detail {

Horodatage maintenantLocal() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return Horodatage{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

void ecrireSurLeSysteme(const std::string& ligne) {
  FichiersWindows acces(cheminJournalAgent().native());
  ecrireLigne(acces, ligne);
}

}  // namespace journal_agent::detail

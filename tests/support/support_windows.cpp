/*
 * Launches test child processes with CreateProcessW and reads or changes environment variables,
 * converting between the UTF-8 of the interface and UTF-16. Both constructors end in lancer, which
 * keeps the PROCESS_INFORMATION behind etat_ for the waiting methods. The exit code is fetched
 * once, in attendre, and fini_ marks it as known. The destructor ends a child still running, then
 * closes the process handle.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "support.h"

namespace test {
namespace {
std::wstring large(const std::string& s) {
  // The conversion call rejects a length of 0, so empty text is answered here. Given an explicit
  // length, it counts no terminating zero in n.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string etroit(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}
// Quoting of one argument for CommandLineToArgvW's rules.
std::wstring citer(const std::wstring& a) {
  std::wstring r = L"\"";
  std::size_t barres = 0;
  for (wchar_t c : a) {
    // Backslashes are held back until the next character is known, since they need doubling only
    // before a quote.
    if (c == L'\\') {
      ++barres;
      continue;
    }
    // One backslash before a quote becomes 1 * 2 + 1 = 3: two stand for the backslash, the third
    // escapes the quote.
    if (c == L'"') r.append(barres * 2 + 1, L'\\');
    else r.append(barres, L'\\');
    barres = 0;
    r += c;
  }
  r.append(barres * 2, L'\\');
  r += L'"';
  return r;
}
}  // namespace

std::optional<std::string> lireEnvironnement(const std::string& nom) {
  const std::wstring n = large(nom);
  // This size counts the terminating zero, so a variable set to empty text gives 1 and only a
  // failed lookup gives 0.
  const DWORD taille = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (taille == 0) return std::nullopt;
  std::wstring v(taille, L'\0');
  const DWORD lu = GetEnvironmentVariableW(n.c_str(), v.data(), taille);
  // The second call returns the length without the zero: for "abc", taille is 4 and lu is 3.
  v.resize(lu);
  return etroit(v);
}

void ecrireEnvironnement(const std::string& nom, const std::optional<std::string>& valeur) {
  const std::wstring n = large(nom);
  if (valeur) {
    SetEnvironmentVariableW(n.c_str(), large(*valeur).c_str());
    // The C runtime keeps its own copy of the environment, which getenv reads, so both are
    // updated.
    _wputenv_s(n.c_str(), large(*valeur).c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
    _wputenv_s(n.c_str(), L"");
  }
}

Enfant::Enfant(const std::string& nom, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environnement) {
  wchar_t exe[MAX_PATH];
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return;
  std::vector<std::string> apres{"--orvane-enfant=" + nom};
  apres.insert(apres.end(), args.begin(), args.end());
  lancer(etroit(exe), apres, environnement);
}

Enfant::Enfant(const Programme& programme, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environnement) {
  std::string chemin = programme.chemin;
  // A Unix path is turned into one on drive Z:, which wine maps to the root by default: /tmp/a.exe
  // becomes Z:\tmp\a.exe.
  if (!chemin.empty() && chemin[0] == '/') {
    for (char& c : chemin) c = c == '/' ? '\\' : c;
    chemin = "Z:" + chemin;
  }
  lancer(chemin, args, environnement);
}

void Enfant::lancer(const std::string& programme, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& environnement) {
  const std::wstring exe = large(programme);
  std::wstring ligne = citer(exe);
  for (auto& a : args) ligne += L" " + citer(large(a));

  // The child gets no environment block of its own and inherits this process's variables. The
  // overrides are therefore set here just for the launch, and other threads can see them
  // meanwhile.
  std::vector<std::pair<std::string, std::optional<std::string>>> anciennes;
  for (auto& [k, v] : environnement) {
    anciennes.emplace_back(k, lireEnvironnement(k));
    SetEnvironmentVariableW(large(k).c_str(), large(v).c_str());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  auto* pi = new PROCESS_INFORMATION{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer.
  const BOOL ok = CreateProcessW(exe.c_str(), ligne.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &si, pi);
  for (auto& [k, v] : anciennes)
    SetEnvironmentVariableW(large(k).c_str(), v ? large(*v).c_str() : nullptr);
  if (!ok) {
    delete pi;
    return;
  }
  CloseHandle(pi->hThread);
  etat_ = pi;
  lance_ = true;
}

int Enfant::attendre() {
  if (!lance_) return -1;
  if (!fini_) {
    auto* pi = static_cast<PROCESS_INFORMATION*>(etat_);
    WaitForSingleObject(pi->hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi->hProcess, &code);
    code_ = static_cast<int>(code);
    fini_ = true;
  }
  return code_;
}

bool Enfant::finiAvant(int ms) {
  if (!lance_ || fini_) return true;
  auto* pi = static_cast<PROCESS_INFORMATION*>(etat_);
  if (WaitForSingleObject(pi->hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
  // The process has ended, so this returns without blocking and records the exit code.
  attendre();
  return true;
}

Enfant::~Enfant() {
  auto* pi = static_cast<PROCESS_INFORMATION*>(etat_);
  if (lance_ && !fini_) {
    TerminateProcess(pi->hProcess, 1);
    // TerminateProcess only starts the termination; the wait sees it through.
    attendre();
  }
  if (pi) {
    CloseHandle(pi->hProcess);
    delete pi;
  }
}

}  // namespace test

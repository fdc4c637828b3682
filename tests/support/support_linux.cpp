#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <climits>

#include "support.h"

extern char** environ;

namespace test {

std::optional<std::string> lireEnvironnement(const std::string& nom) {
  const char* v = std::getenv(nom.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void ecrireEnvironnement(const std::string& nom, const std::optional<std::string>& valeur) {
  if (valeur)
    ::setenv(nom.c_str(), valeur->c_str(), 1);
  else
    ::unsetenv(nom.c_str());
}

Enfant::Enfant(const std::string& nom, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environnement) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  std::vector<std::string> mots{exe, "--orvane-enfant=" + nom};
  mots.insert(mots.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& m : mots) argv.push_back(m.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string ligne(*e);
    bool remplace = false;
    for (auto& [k, v] : environnement)
      if (ligne.compare(0, k.size() + 1, k + "=") == 0) remplace = true;
    if (!remplace) env.push_back(ligne);
  }
  for (auto& [k, v] : environnement) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto* pid = new pid_t(0);
  if (::posix_spawn(pid, exe, nullptr, nullptr, argv.data(), envp.data()) != 0) {
    delete pid;
    return;
  }
  etat_ = pid;
  lance_ = true;
}

int Enfant::attendre() {
  if (!lance_) return -1;
  if (!fini_) {
    int statut = 0;
    while (::waitpid(*static_cast<pid_t*>(etat_), &statut, 0) < 0) {
    }
    code_ = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    fini_ = true;
  }
  return code_;
}

Enfant::~Enfant() {
  if (lance_ && !fini_) {
    ::kill(*static_cast<pid_t*>(etat_), SIGKILL);
    attendre();
  }
  delete static_cast<pid_t*>(etat_);
}

}  // namespace test

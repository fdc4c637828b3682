/*
 * Launches test child processes with posix_spawn and reads or changes environment variables. Both
 * constructors end in lancer, which stores the pid behind etat_ and sets lance_ only once the
 * spawn has succeeded. attendre and finiAvant then collect the exit status, and fini_ keeps either
 * from waiting on a pid that was already reaped. The destructor kills and reaps a child that is
 * still running.
 */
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
  // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  std::vector<std::string> apres{"--orvane-enfant=" + nom};
  apres.insert(apres.end(), args.begin(), args.end());
  lancer(exe, apres, environnement);
}

Enfant::Enfant(const Programme& programme, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environnement) {
  lancer(programme.chemin, args, environnement);
}

void Enfant::lancer(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& environnement) {
  std::vector<std::string> mots{exe};
  mots.insert(mots.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& m : mots) argv.push_back(m.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string ligne(*e);
    // The comparison includes the "=": an override of AB drops the inherited "AB=1" but keeps
    // "ABC=1".
    bool remplace = false;
    for (auto& [k, v] : environnement)
      if (ligne.compare(0, k.size() + 1, k + "=") == 0) remplace = true;
    if (!remplace) env.push_back(ligne);
  }
  for (auto& [k, v] : environnement) env.push_back(k + "=" + v);
  // These pointers lead into the strings of env, which must not grow or go away before the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto* pid = new pid_t(0);
  if (::posix_spawn(pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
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
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    code_ = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    fini_ = true;
  }
  return code_;
}

bool Enfant::finiAvant(int ms) {
  if (!lance_) return true;
  if (fini_) return true;
  // t adds up the sleeps, not measured time: with ms = 50 the child is polled at 0, 20, 40 and 60,
  // then false is returned. With ms = 0 it is polled once.
  for (int t = 0;; t += 20) {
    int statut = 0;
    const pid_t r = ::waitpid(*static_cast<pid_t*>(etat_), &statut, WNOHANG);
    if (r > 0) {
      code_ = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
      fini_ = true;
      return true;
    }
    if (t >= ms) return false;
    ::usleep(20000);
  }
}

Enfant::~Enfant() {
  if (lance_ && !fini_) {
    ::kill(*static_cast<pid_t*>(etat_), SIGKILL);
    attendre();
  }
  delete static_cast<pid_t*>(etat_);
}

}  // namespace test

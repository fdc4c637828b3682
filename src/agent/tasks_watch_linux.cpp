// Linux stand-in of the task scheduler start. There is none here: the
// restart starts <system folder>/schtasks.exe, which does not exist, so it
// reports that it could not start (ORVANE_DOSSIER_SYSTEME names another
// folder, for development runs).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/tasks_watch.h"

extern char** environ;

namespace agent::taches {
namespace {

std::string etroit(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class LanceurLinux final : public Lanceur {
 public:
  std::wstring dossierSysteme() override {
    const char* d = std::getenv("ORVANE_DOSSIER_SYSTEME");
    const std::string s = d && *d ? d : "/usr/lib/orvane/system32";
    return std::wstring(s.begin(), s.end());
  }
  Issue lancer(const Commande& commande, std::uint32_t delaiMs, std::uint32_t& code) override {
    std::string application = etroit(commande.application);
    for (char& c : application)
      if (c == '\\') c = '/';
    // The command line's words, as a Windows program would split this one.
    std::vector<std::string> mots;
    std::string ligne = etroit(commande.ligne), mot;
    for (char c : ligne + " ") {
      if (c == ' ') {
        if (!mot.empty()) mots.push_back(mot);
        mot.clear();
      } else {
        mot += c;
      }
    }
    std::vector<char*> argv;
    for (auto& m : mots) argv.push_back(m.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (access(application.c_str(), X_OK) != 0 ||
        posix_spawn(&pid, application.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      return Issue::nonLance;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delaiMs);
    int statut = 0;
    for (;;) {
      const pid_t r = waitpid(pid, &statut, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() >= fin) {
        code = 1;
        // Left to finish on its own, reaped by nobody: kill it instead so
        // no zombie stays behind in a development run.
        kill(pid, SIGKILL);
        waitpid(pid, &statut, 0);
        return Issue::tropLong;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    code = WIFEXITED(statut) ? static_cast<std::uint32_t>(WEXITSTATUS(statut)) : 1;
    return Issue::fini;
  }
};

}  // namespace

Lanceur& lanceurDuPoste() {
  static auto* l = new LanceurLinux();
  return *l;
}

}  // namespace agent::taches

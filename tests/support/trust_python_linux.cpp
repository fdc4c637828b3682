/*
 * Starts a Python script with its stdin and stdout on two pipes and exchanges lines with it.
 * ecrireLigne writes to one pipe, and lireLigne gathers bytes from the other in tampon_ until a
 * line is complete. terminer closes the script's stdin and reaps it once; later calls return the
 * stored code.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trust_python.h"

#include "support.h"

namespace test {

PairPython::PairPython(const std::string& script, const std::vector<std::string>& args) {
  int versLui[2], versNous[2];
  if (pipe(versLui) != 0) return;
  if (pipe(versNous) != 0) {
    close(versLui[0]);
    close(versLui[1]);
    return;
  }
  // With -u Python does not buffer its output, so an answer arrives without the script having to
  // flush.
  std::vector<std::string> argv = {"/usr/bin/python3", "-u", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(versLui[0], 0);
    dup2(versNous[1], 1);
    close(versLui[0]);
    // If the child kept this write end, it would never see the end of its own stdin.
    close(versLui[1]);
    close(versNous[0]);
    close(versNous[1]);
    execv(cargv[0], cargv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test binary.
    _exit(127);
  }
  close(versLui[0]);
  // While the parent held this write end, lireLigne could not see the end of the output.
  close(versNous[1]);
  if (pid < 0) {
    close(versLui[1]);
    close(versNous[0]);
    return;
  }
  pid_ = pid;
  entree_ = versLui[1];
  sortie_ = versNous[0];
  // A peer that died must fail the write, not kill the test binary.
  signal(SIGPIPE, SIG_IGN);
}

PairPython::~PairPython() {
  if (pid_ > 0 && !fini_) {
    kill(pid_, SIGKILL);
    terminer();
  }
  if (sortie_ >= 0) close(sortie_);
}

bool PairPython::ecrireLigne(const std::string& ligne) {
  if (entree_ < 0) return false;
  const std::string s = ligne + "\n";
  std::size_t fait = 0;
  // A pipe may take only part of a long line, so the rest is sent from where the last write
  // stopped.
  while (fait < s.size()) {
    const ssize_t n = write(entree_, s.data() + fait, s.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    fait += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> PairPython::lireLigne() {
  if (sortie_ < 0) return std::nullopt;
  for (;;) {
    if (auto ligne = prendreLigne(tampon_)) return ligne;
    char bloc[4096];
    const ssize_t n = read(sortie_, bloc, sizeof bloc);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    tampon_.append(bloc, static_cast<std::size_t>(n));
  }
}

int PairPython::terminer() {
  if (fini_ || pid_ <= 0) return code_;
  // Closing comes before waiting: a script that reads until end of input would otherwise never
  // exit.
  if (entree_ >= 0) {
    close(entree_);
    entree_ = -1;
  }
  int statut = 0;
  while (waitpid(pid_, &statut, 0) < 0 && errno == EINTR) {
  }
  fini_ = true;
  code_ = WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
  return code_;
}

}  // namespace test

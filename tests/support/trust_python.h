// A Python program as an interactive peer of a test (Linux only): one line
// written to its stdin, one line read from its stdout. Runs /usr/bin/python3,
// never whatever python3 comes first on PATH.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test {

class PairPython {
 public:
  // `script` is a path; `args` follow it on the command line.
  PairPython(const std::string& script, const std::vector<std::string>& args);
  ~PairPython();
  PairPython(const PairPython&) = delete;
  PairPython& operator=(const PairPython&) = delete;

  bool lance() const { return pid_ > 0; }
  bool ecrireLigne(const std::string& ligne);
  // The next line without its line feed; nothing at the end of its output.
  std::optional<std::string> lireLigne();
  // Closes its stdin and waits for its exit code (-1 when it did not exit).
  int terminer();

 private:
  int pid_ = -1;
  int entree_ = -1;  // its stdin
  int sortie_ = -1;  // its stdout
  std::string tampon_;
  bool fini_ = false;
  int code_ = -1;
};

// Path of a test peer under tools/ of the source tree (test binaries get
// ORVANE_SOURCE_DIR).
#ifdef ORVANE_SOURCE_DIR
inline std::string outil(const std::string& nom) {
  return std::string(ORVANE_SOURCE_DIR) + "/tools/" + nom;
}
#endif

}  // namespace test

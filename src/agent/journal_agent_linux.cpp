// Linux stand-in for the Windows log files: POSIX append and rename. There are
// no share modes here, so two processes rotating together is not excluded; the
// second size check under the open descriptor still keeps one process from
// rotating twice.
#include "agent/journal_agent.h"
#include "port/posix_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/dossier_donnees.h"

namespace journal_agent {
namespace {

// In a strict process a log file with other names is someone else's file.
bool fichierRefuse(int fd) {
  struct stat st;
  return ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1;
}

class FichiersPosix {
 public:
  struct Fichier {
    int fd = -1;
    explicit operator bool() const { return fd >= 0; }
  };
  using Poignee = Fichier;

  FichiersPosix(const std::string& chemin, bool strict) : chemin_(chemin), strict_(strict) {}

  Fichier ouvrirEnAjout() {
    Fichier f{::open(chemin_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | drapeaux(), 0644)};
    if (f && strict_ && fichierRefuse(f.fd)) fermer(f);
    return f;
  }
  // POSIX has no sharing violations: every failure is final.
  bool echecParPartage() const { return false; }
  void patienter() {}

  bool taille(Fichier& f, std::uint64_t& out) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return false;
    out = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  void ecrire(Fichier& f, const char* p, std::size_t n) { port::posix::ecrireTout(f.fd, p, n); }
  void fermer(Fichier& f) {
    if (f) ::close(f.fd);
    f.fd = -1;
  }
  Poignee ouvrirPourRotation() {
    Poignee p{::open(chemin_.c_str(), O_RDONLY | O_CLOEXEC | drapeaux())};
    if (p && strict_ && fichierRefuse(p.fd)) fermer(p);
    return p;
  }
  void renommerEnPrecedent(Poignee&) {
    ::rename(chemin_.c_str(), cheminJournalAgentPrecedent().c_str());
  }

 private:
  // A strict process never follows a link in place of the log.
  int drapeaux() const { return strict_ ? O_NOFOLLOW : 0; }

  const std::string& chemin_;
  const bool strict_;
};

}  // namespace
}  // namespace journal_agent

const std::filesystem::path& cheminJournalAgent() {
  const agent::DossierJournal& d = journal_agent::detail::dossierChoisi();
  static const std::filesystem::path chemin =
      d.dossier.empty() ? std::filesystem::path() : std::filesystem::path(d.dossier.native() + "/agent.log");
  return chemin;
}

const std::filesystem::path& cheminJournalAgentPrecedent() {
  static const std::filesystem::path chemin =
      cheminJournalAgent().empty() ? std::filesystem::path()
                                   : std::filesystem::path(cheminJournalAgent().native() + ".1");
  return chemin;
}

namespace journal_agent::detail {

Horodatage maintenantLocal() {
  const std::time_t maintenant = std::time(nullptr);
  std::tm t{};
  localtime_r(&maintenant, &t);
  return Horodatage{static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                    static_cast<unsigned>(t.tm_mday),        static_cast<unsigned>(t.tm_hour),
                    static_cast<unsigned>(t.tm_min),         static_cast<unsigned>(t.tm_sec)};
}

void ecrireSurLeSysteme(const std::string& ligne) {
  if (cheminJournalAgent().empty()) return;
  FichiersPosix acces(cheminJournalAgent().native(), dossierChoisi().strict);
  ecrireLigne(acces, ligne);
}

}  // namespace journal_agent::detail

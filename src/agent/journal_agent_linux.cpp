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

std::string dossierDuJournal() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) return std::string(pd) + "/Orvane";
  const char* tmp = std::getenv("TMPDIR");
  std::string t = (tmp && *tmp) ? tmp : "/tmp";
  if (t.back() != '/') t += '/';
  return t + "Orvane";
}

class FichiersPosix {
 public:
  struct Fichier {
    int fd = -1;
    explicit operator bool() const { return fd >= 0; }
  };
  using Poignee = Fichier;

  explicit FichiersPosix(const std::string& chemin) : chemin_(chemin) {}

  Fichier ouvrirEnAjout() {
    Fichier f{::open(chemin_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
    echec_ = f ? 0 : errno;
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
  Poignee ouvrirPourRotation() { return Poignee{::open(chemin_.c_str(), O_RDONLY | O_CLOEXEC)}; }
  void renommerEnPrecedent(Poignee&) {
    ::rename(chemin_.c_str(), cheminJournalAgentPrecedent().c_str());
  }

 private:
  const std::string& chemin_;
  int echec_ = 0;
};

}  // namespace
}  // namespace journal_agent

const std::filesystem::path& cheminJournalAgent() {
  static const std::filesystem::path chemin = [] {
    const std::string dossier = journal_agent::dossierDuJournal();
    agent::creerDossierDonnees(dossier);
    return std::filesystem::path(dossier + "/agent.log");
  }();
  return chemin;
}

const std::filesystem::path& cheminJournalAgentPrecedent() {
  static const std::filesystem::path chemin(cheminJournalAgent().native() + ".1");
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
  FichiersPosix acces(cheminJournalAgent().native());
  ecrireLigne(acces, ligne);
}

}  // namespace journal_agent::detail

// Linux stand-in for the start-up's operating system: the session's
// singleton is an exclusive lock on a file beside relay.conf, the service's
// stop event a FIFO there ("OrvaneArretOuvrier") that the stopper writes one
// byte into. The audit login session stands for the Windows session.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

#include <filesystem>

#include "agent/dossier_donnees.h"
#include "agent/relay_config.h"
#include "app/roles.h"
#include "agent/securite_noyau.h"

namespace roles {

namespace {

// Only the number travels in the pointer: descriptor 5 becomes the pointer value 5, and nothing
// here dereferences it.
void* commePoignee(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }

// Each descriptor is -1 while closed. creerVerrou and ouvrirArret overwrite their field without
// closing an earlier one, so a second call must come after lacherVerrou or fermerArret.
class SystemeLinux final : public SystemeCommun {
 public:
  // An unreadable file gives 0, as does the "no login session" value, so all such processes
  // compete for the same lock file, the one ending in "-0".
  std::uint32_t idSession() override {
    std::ifstream f("/proc/self/sessionid");
    unsigned long long id = 0;
    // 4294967295: no login session (a daemon, a container).
    if (!(f >> id) || id >= 0xFFFFFFFFull) return 0;
    return static_cast<std::uint32_t>(id);
  }

  std::optional<std::string> compteDuProcessus() override { return agent::compteDuProcessus(); }

  // The file stays on disk after the agent ends, so its presence proves nothing; only the flock
  // does, and the kernel drops it when the process dies. The account plays no part here.
  CreationVerrou creerVerrou(std::uint32_t session, const std::string&) override {
    const auto chemin =
        agent::detail::cheminVoisin("OrvaneAgentSingleton-" + std::to_string(session));
    const int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) return {IssueVerrou::refuse, static_cast<std::uint32_t>(errno)};
      return {IssueVerrou::echec, static_cast<std::uint32_t>(errno)};
    }
    // Stored before the lock is tried, so that when another process holds it proprietaireDuVerrou
    // can still read the file's owner.
    verrou_ = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {IssueVerrou::pris, 0};
    if (errno == EWOULDBLOCK) return {IssueVerrou::existant, 0};
    // Copied first because the close in lacherVerrou may change errno.
    const int erreur = errno;
    lacherVerrou();
    return {IssueVerrou::echec, static_cast<std::uint32_t>(erreur)};
  }

  std::optional<std::string> proprietaireDuVerrou() override {
    if (verrou_ < 0) return std::nullopt;
    return agent::proprietaireDuNoyau(commePoignee(verrou_));
  }

  void lacherVerrou() override {
    if (verrou_ >= 0) ::close(verrou_);
    verrou_ = -1;
  }

  bool ouvrirArret(std::uint32_t& erreur) override {
    const auto chemin = agent::detail::cheminVoisin("OrvaneArretOuvrier");
    // Read-write, so the FIFO never reads as hung up while no stopper has it open.
    arret_ = ::open(chemin.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (arret_ < 0) {
      erreur = static_cast<std::uint32_t>(errno);
      return false;
    }
    struct stat st{};
    // A regular file always polls as readable and would pass for a stop request, so anything but a
    // FIFO is reported as a missing event.
    if (::fstat(arret_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      erreur = ENOENT;
      fermerArret();
      return false;
    }
    return true;
  }
  std::optional<std::string> proprietaireArret() override {
    if (arret_ < 0) return std::nullopt;
    return agent::proprietaireDuNoyau(commePoignee(arret_));
  }
  void fermerArret() override {
    if (arret_ >= 0) ::close(arret_);
    arret_ = -1;
  }
  // Needs a successful ouvrirArret: poll ignores a negative descriptor and would wait for ever.
  // The byte is not read, so the request stays visible to a later wait, like a manual-reset event.
  bool attendreArret(std::uint32_t& erreur) override {
    pollfd p{arret_, POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, -1) >= 0) break;
      // A signal only interrupts the wait, which starts again.
      if (errno != EINTR) {
        erreur = static_cast<std::uint32_t>(errno);
        return false;
      }
    }
    if (p.revents & POLLIN) return true;
    erreur = static_cast<std::uint32_t>(p.revents & POLLNVAL ? EBADF : EIO);
    return false;
  }

  std::string refusDeLExecutable() override {
    std::error_code ec;
    const std::filesystem::path chemin = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The text is itself the refusal: a path that cannot be read counts as a reason not to run.
    if (ec) return "chemin de l'executable illisible";
    return agent::refusDeLExecutable(chemin);
  }

  void dormirPourToujours() override {
    // pause returns after each handled signal, hence the loop.
    for (;;) ::pause();
  }
  // Skips exit handlers and static destructors, which could otherwise run under threads still at
  // work.
  void terminer() override { ::_exit(0); }

 private:
  int verrou_ = -1;
  int arret_ = -1;
};

}  // namespace

std::unique_ptr<Systeme> systemeDuProcessus() { return std::make_unique<SystemeLinux>(); }

}  // namespace roles

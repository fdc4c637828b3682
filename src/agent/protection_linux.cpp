// Stand-in for DPAPI: blobs are sealed with ChaCha20-Poly1305 under a key
// that only this account can read, kept in the account's data folder, with
// the account's uid in the authenticated header. A blob made under another
// account, or changed by one bit, is refused.
//
// Blob: "OVPB" | version 1 | uid (4 bytes, little-endian) | nonce (12) |
// ciphertext | tag (16). The first 9 bytes are the associated data.
#include "agent/protection_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "port/posix_linux.h"
#include "port/primitives.h"
#include "agent/protection.h"

namespace protection {
namespace detail {

std::optional<std::string> dossierDonneesCompte() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return std::string(v);
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && v[0] == '/') return std::string(v);
  std::string maison;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    maison = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    maison = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return maison + "/.local/share";
}

bool dossierPrive(const std::string& chemin) {
  if (chemin.empty()) return false;
  // Parents first; an existing one is left as it is.
  for (std::size_t i = 1; i < chemin.size(); ++i) {
    if (chemin[i] != '/') continue;
    const std::string parent = chemin.substr(0, i);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(chemin.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(chemin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, st.st_mode & 0700) == 0;
  ::close(fd);
  return ok;
}

}  // namespace detail

namespace {

constexpr std::uint8_t kMagie[4] = {'O', 'V', 'P', 'B'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kEntete = 9;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Creation of the key by two threads at once is serialised here; two
// processes are kept apart by the exclusive link below.
std::mutex& verrouCle() {
  static std::mutex m;
  return m;
}

std::optional<std::string> cheminCle(bool creerDossier) {
  const auto base = detail::dossierDonneesCompte();
  if (!base) return std::nullopt;
  const std::string dossier = *base + "/OrvaneProtection";
  if (creerDossier && !detail::dossierPrive(dossier)) return std::nullopt;
  return dossier + "/cle-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

// 0 read, ENOENT absent, any other errno refused. A key that anyone but this
// account could have read, or that is not exactly 32 bytes, is refused.
int lireCle(const std::string& chemin, std::uint8_t cle[32]) {
  const int fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ENOENT : (errno ? errno : EIO);
  struct stat st {};
  int r = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != 32 || !port::posix::lireTout(fd, cle, 32))
    r = EACCES;
  ::close(fd);
  if (r != 0) crypto::wipe(cle, 32);
  return r;
}

bool creerCle(const std::string& chemin) {
  static std::atomic<unsigned> compteur{0};
  const std::string tmp = chemin + "." + std::to_string(static_cast<long>(::getpid())) + "." +
                          std::to_string(compteur.fetch_add(1)) + ".tmp";
  std::uint8_t cle[32];
  crypto::aleatoire(cle, sizeof cle);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    crypto::wipe(cle, sizeof cle);
    return false;
  }
  const bool ecrit = port::posix::ecrireTout(fd, cle, sizeof cle) && ::fsync(fd) == 0;
  crypto::wipe(cle, sizeof cle);
  ::close(fd);
  // link() never replaces: when another process won the race, its key stays
  // and is the one read next.
  const bool lie = ecrit && (::link(tmp.c_str(), chemin.c_str()) == 0 || errno == EEXIST);
  ::unlink(tmp.c_str());
  if (lie) {
    const std::string dossier = chemin.substr(0, chemin.rfind('/'));
    const int d = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  return lie;
}

bool obtenirCle(std::uint8_t cle[32], bool creer) {
  std::lock_guard<std::mutex> verrou(verrouCle());
  const auto chemin = cheminCle(creer);
  if (!chemin) return false;
  int r = lireCle(*chemin, cle);
  if (r == ENOENT && creer) {
    if (!creerCle(*chemin)) return false;
    r = lireCle(*chemin, cle);
  }
  return r == 0;
}

void entete(std::uint8_t out[kEntete]) {
  std::memcpy(out, kMagie, 4);
  out[4] = kVersion;
  const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<std::uint8_t>(uid >> (8 * i));
}

}  // namespace

// The description is not kept: nothing here reads it back.
bool proteger(const std::uint8_t* clair, std::size_t n, const char16_t* /*description*/,
              std::vector<std::uint8_t>& blob) {
  blob.clear();
  if (n > (std::size_t{1} << 30)) return false;
  std::uint8_t cle[32];
  if (!obtenirCle(cle, true)) return false;
  std::vector<std::uint8_t> b(kEntete + kNonce + n + kTag);
  entete(b.data());
  crypto::aleatoire(b.data() + kEntete, kNonce);
  crypto::aead_encrypt(b.data() + kEntete + kNonce, b.data() + kEntete + kNonce + n, cle,
                       b.data() + kEntete, b.data(), kEntete, clair, n);
  crypto::wipe(cle, sizeof cle);
  blob = std::move(b);
  return true;
}

bool deproteger(const std::uint8_t* blob, std::size_t n, std::vector<std::uint8_t>& clair) {
  clair.clear();
  if (!blob || n < kEntete + kNonce + kTag) return false;
  std::uint8_t attendu[kEntete];
  entete(attendu);
  // Another version, or another account's blob: refused before any key is
  // touched.
  if (std::memcmp(blob, attendu, kEntete) != 0) return false;
  std::uint8_t cle[32];
  if (!obtenirCle(cle, false)) return false;
  const std::size_t m = n - kEntete - kNonce - kTag;
  std::vector<std::uint8_t> sortie(m);
  const bool ok = crypto::aead_decrypt(sortie.data(), cle, blob + kEntete, blob + n - kTag, blob,
                                       kEntete, blob + kEntete + kNonce, m);
  crypto::wipe(cle, sizeof cle);
  if (!ok) return false;
  clair = std::move(sortie);
  return true;
}

}  // namespace protection

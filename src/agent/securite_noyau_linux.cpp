// Linux stand-in: the account is the effective uid in decimal, the
// "descriptor" is a heap copy of the descriptor text, and the owner of an
// object is the owner of the file behind its descriptor.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/securite_noyau.h"

namespace agent {
namespace {

// A stand-in account is a uid: decimal digits only.
bool compteValide(const std::string& sid) {
  if (sid.empty() || sid.size() > 10) return false;
  for (char c : sid)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view compteSysteme() { return "0"; }
std::string_view groupeAdministrateurs() { return "0"; }
std::string_view compteInstallateurWindows() { return "0"; }

void* descripteurDeMonObjet(const std::string& sid) {
  if (!compteValide(sid)) return nullptr;
  const std::string sddl = appelant_local::sddlDeMonObjet(sid);
  char* copie = static_cast<char*>(std::malloc(sddl.size() + 1));
  if (copie) std::memcpy(copie, sddl.c_str(), sddl.size() + 1);
  return copie;
}

void libererDescripteur(void* descripteur) { std::free(descripteur); }

std::optional<std::string> compteDuProcessus() { return std::to_string(::geteuid()); }

std::optional<std::string> proprietaireDuNoyau(void* poignee) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(poignee));
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return std::to_string(st.st_uid);
}

}  // namespace agent

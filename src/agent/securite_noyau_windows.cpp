/*
 * Turns Windows SIDs into text and account text into security descriptors, so that accounts can be
 * compared as strings. A descriptor goes through sidEnTexte, then sddlDeMonObjet, then the
 * system's conversion. The process and owner lookups both end in texteDuSid, which gives nothing
 * for a null or unconvertible SID. Texts are returned as copies, while a descriptor stays
 * allocated until libererDescripteur.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "agent/securite_noyau.h"

namespace agent {
namespace {

std::optional<std::string> texteDuSid(PSID sid) {
  if (!sid) return std::nullopt;
  char* texte = nullptr;
  if (!ConvertSidToStringSidA(sid, &texte)) return std::nullopt;
  std::string copie(texte);
  LocalFree(texte);
  return copie;
}

// The standard text form of a SID: "S-1-" then decimal groups joined by "-".
// Anything else is refused before it reaches the descriptor text, where a
// ")" or a ";" would add access entries of its own.
bool sidEnTexte(const std::string& sid) {
  if (sid.size() < 5 || sid.size() > 184 || sid.compare(0, 4, "S-1-") != 0) return false;
  // True when the last character was a digit, so each dash needs a digit before it and the text
  // must end on one: "S-1-5-18" passes, "S-1-5--18" and "S-1-5-" do not.
  bool chiffre = false;
  for (std::size_t i = 4; i < sid.size(); ++i) {
    const char c = sid[i];
    if (c >= '0' && c <= '9') {
      chiffre = true;
    } else if (c == '-' && chiffre) {
      chiffre = false;
    } else {
      return false;
    }
  }
  return chiffre;
}

}  // namespace

std::string_view compteSysteme() { return "S-1-5-18"; }
std::string_view groupeAdministrateurs() { return "S-1-5-32-544"; }
std::string_view compteInstallateurWindows() {
  return "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

void* descripteurDeMonObjet(const std::string& sid) {
  if (!sidEnTexte(sid)) {
    // Set by hand, since no system call has failed on this path to leave an error for the caller.
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  const std::string sddl = appelant_local::sddlDeMonObjet(sid);
  // The text is ASCII: one UTF-16 unit per byte.
  const std::wstring large(sddl.begin(), sddl.end());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(large.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return nullptr;
  return sd;
}

void libererDescripteur(void* descripteur) {
  if (descripteur) LocalFree(descripteur);
}

std::optional<std::string> compteDuProcessus() {
  HANDLE jeton = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &jeton)) return std::nullopt;
  std::optional<std::string> compte;
  DWORD taille = 0;
  // Called without a buffer just to learn the size, so its failure is expected; a size still at 0
  // means nothing can be read.
  GetTokenInformation(jeton, TokenUser, nullptr, 0, &taille);
  if (taille > 0) {
    std::vector<unsigned char> tampon(taille, 0);
    if (GetTokenInformation(jeton, TokenUser, tampon.data(), taille, &taille))
      compte = texteDuSid(reinterpret_cast<TOKEN_USER*>(tampon.data())->User.Sid);
  }
  CloseHandle(jeton);
  return compte;
}

std::optional<std::string> proprietaireDuNoyau(void* poignee) {
  PSID proprietaire = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(static_cast<HANDLE>(poignee), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                      &proprietaire, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> texte = texteDuSid(proprietaire);
  // `proprietaire` points into `sd`, so its text has to be copied before this release.
  if (sd) LocalFree(sd);
  return texte;
}

}  // namespace agent

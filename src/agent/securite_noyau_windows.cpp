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

}  // namespace

std::string_view compteSysteme() { return "S-1-5-18"; }
std::string_view groupeAdministrateurs() { return "S-1-5-32-544"; }

void* descripteurDeMonObjet(const std::string& sid) {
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
  if (sd) LocalFree(sd);
  return texte;
}

}  // namespace agent

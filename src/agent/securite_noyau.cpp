/*
 * Builds the descriptor text that ties an object to one account, and compares an owner with an
 * expected account, without any system call.
 */
#include "agent/securite_noyau.h"

namespace appelant_local {

std::string sddlDeMonObjet(const std::string& sid) {
  // `sid` goes in verbatim, so descripteurDeMonObjet checks its form first.
  return "O:" + sid + "D:P(A;;GA;;;" + sid + ")";
}

}  // namespace appelant_local

namespace agent {

bool memeCompte(const std::optional<std::string>& proprietaire, std::string_view attendu) {
  return proprietaire.has_value() && !proprietaire->empty() &&
         proprietaire->size() == attendu.size() && std::string_view(*proprietaire) == attendu;
}

}  // namespace agent

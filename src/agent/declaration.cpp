/*
 * Builds one log line for a departure outcome: a common prefix, then the outcome's fixed text,
 * with the HTTP status added for a refusal.
 */
#include "agent/declaration.h"

#include "agent/textes_service.h"

namespace declaration {

std::string ligneDuJournal(Issue issue, int status) {
  std::string ligne = textes_service::kDeclarationAuRelai;
  switch (issue) {
    case Issue::aucunTelephone: return ligne + textes_service::kDeclarationSansTelephone;
    case Issue::sansJeton: return ligne + textes_service::kDeclarationSansJeton;
    case Issue::sansIdentite: return ligne + textes_service::kDeclarationSansIdentite;
    case Issue::refusee:
      return ligne + textes_service::kDeclarationRefusee + "(" + std::to_string(status) + ")";
    case Issue::envoyee: return ligne + textes_service::kDeclarationEnvoyee;
    // Leaves the switch to share the last return with values outside the enumeration.
    case Issue::injoignable: break;
  }
  return ligne + textes_service::kDeclarationInjoignable;
}

}  // namespace declaration

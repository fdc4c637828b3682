/*
 * Holds a VariableEnvironnement for LOCALAPPDATA on the heap and deletes it before dossier_ is
 * destroyed.
 */
#include "trust_dossier_local.h"

namespace test {

DossierLocalTemporaire::DossierLocalTemporaire()
    : ancien_(new VariableEnvironnement("LOCALAPPDATA", dossier_.chemin().string())) {}

DossierLocalTemporaire::~DossierLocalTemporaire() {
  delete static_cast<VariableEnvironnement*>(ancien_);
}

}  // namespace test

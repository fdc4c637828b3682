// Points the account's local data folder (where the identity and the paired
// phones live) at a fresh temporary folder for the life of the object, and
// puts the old one back afterwards. Linux: the LOCALAPPDATA variable; Windows:
// the account's "Local AppData" shell folder, which the known-folder call
// reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support.h"

namespace test {

class DossierLocalTemporaire {
 public:
  DossierLocalTemporaire();
  ~DossierLocalTemporaire();
  DossierLocalTemporaire(const DossierLocalTemporaire&) = delete;
  DossierLocalTemporaire& operator=(const DossierLocalTemporaire&) = delete;

  // The stand-in for %LOCALAPPDATA%, and its Orvane folder (not created).
  const std::filesystem::path& chemin() const { return dossier_.chemin(); }
  std::filesystem::path orvane() const { return dossier_.chemin() / "Orvane"; }

 private:
  DossierTemporaire dossier_;
  void* ancien_ = nullptr;  // per-target saved state
};

}  // namespace test

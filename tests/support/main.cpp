#include <gtest/gtest.h>

#include "support.h"

int main(int argc, char** argv) {
  if (auto code = test::executerSiEnfant(argc, argv)) return *code;
  // Every test binary logs into a folder of its own, so parallel test runs
  // never share an agent.log; child processes inherit it.
  static test::DossierTemporaire donnees;
  test::ecrireEnvironnement("ProgramData", donnees.chemin().string());
  // Likewise the account's local data (identity, paired phones, the Linux
  // protection key): never the real one, never shared between binaries.
  const auto local = donnees.chemin() / "LocalAppData";
  std::filesystem::create_directories(local);
  test::ecrireEnvironnement("LOCALAPPDATA", local.string());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include <gtest/gtest.h>

#include "app/roles.h"
#include "app/roles_windows.h"

namespace {

// The role as the product reads it from its own command line: the system's
// splitting rules (quotes, backslashes), and the program name never a flag.
TEST(RolesLigneWindows, TheSystemsSplitDecidesWhatAnArgumentIs) {
  struct Cas {
    const wchar_t* ligne;
    roles::Role attendu;
  };
  const Cas cas[] = {
      {L"orvane-agent.exe", roles::Role::ordinaire},
      {L"orvane-agent.exe --session", roles::Role::ouvrier},
      {L"\"C:\\Program Files\\Orvane\\orvane-agent.exe\" \"--session\"", roles::Role::ouvrier},
      {L"--session", roles::Role::ordinaire},
      {L"--installer-service --session", roles::Role::ouvrier},
      {L"a.exe \"--installer-service x\"", roles::Role::ordinaire},
      {L"a.exe --retirer-service --installer-service", roles::Role::installation},
      {L"a.exe --SERVICE\t--service", roles::Role::service},
      {L"a.exe --session\"\"", roles::Role::ouvrier},
      {L"a.exe \\\"--session", roles::Role::ordinaire},
  };
  for (const auto& c : cas) {
    const std::wstring ligne = c.ligne;
    const roles::Decoupage d = [&ligne] { return roles::argumentsApresLeProgramme(ligne.c_str()); };
    EXPECT_EQ(roles::choisirRole(d), c.attendu) << std::string(ligne.begin(), ligne.end());
  }
}

}  // namespace

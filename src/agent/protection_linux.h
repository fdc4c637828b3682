// Linux stand-in for the per-account folders that Windows gives: the
// account's local data folder, taken from LOCALAPPDATA (the Windows name, so
// that tests and development runs can move it), else XDG_DATA_HOME, else
// ~/.local/share. Linux only.
#pragma once

#include <optional>
#include <string>

namespace protection::detail {

// Nothing when no folder can be named.
std::optional<std::string> dossierDonneesCompte();

// Creates `chemin` and its missing parents with mode 0700, then checks that
// the last one is a folder owned by this account and takes group and other
// access away from it. False when it cannot be made private.
bool dossierPrive(const std::string& chemin);

}  // namespace protection::detail

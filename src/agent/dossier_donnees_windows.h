// Windows only: how the data-folder check reads an access list, apart so that
// it can be tried on descriptors written as SDDL.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

// The grantees of an access list (a PACL) that may write in the folder it
// guards (see EtatDossier::ecrivains); `presente` false means no list.
std::vector<std::string> ecrivainsDeLaListe(const void* liste, bool presente);
// The same for the DACL of a descriptor text; nothing when it does not parse.
std::optional<std::vector<std::string>> ecrivainsDuSddl(const std::string& sddl);

}  // namespace agent

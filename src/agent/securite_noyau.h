// Named kernel objects shared by processes of different accounts (the
// worker stop event, the per-session singleton mutex) are created with a
// descriptor that makes one account their owner and only grantee; whoever
// finds or opens one trusts it only when its owner is the expected account.
// These helpers keep no state and never log: their callers decide and log.
//
// Accounts are SID texts ("S-1-5-18"). The Linux stand-in uses the uid in
// decimal as the account, and the owner of an object is the owner of its
// file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace appelant_local {

// "O:" sid "D:P(A;;GA;;;" sid ")": owner `sid`, one protected entry that
// grants it all access and nobody else anything.
std::string sddlDeMonObjet(const std::string& sid);

}  // namespace appelant_local

namespace agent {

// LocalSystem ("S-1-5-18") and the Administrators group ("S-1-5-32-544");
// both are root ("0") in the Linux stand-in.
std::string_view compteSysteme();
std::string_view groupeAdministrateurs();
// The Windows Modules Installer service (NT SERVICE\TrustedInstaller), which
// owns and may write what Windows puts under Program Files; root in the
// Linux stand-in.
std::string_view compteInstallateurWindows();

// The one comparison of an owner with an expected account: the owner must
// be known, non-empty, of the same length and equal byte for byte. An
// unreadable owner is another account.
bool memeCompte(const std::optional<std::string>& proprietaire, std::string_view attendu);

// A self-relative security descriptor (PSECURITY_DESCRIPTOR) built from
// sddlDeMonObjet(sid), or null when `sid` is not the text of a SID or the
// descriptor text does not convert (the system's last error is left for the
// caller). The caller owns it: LocalFree on
// Windows, or libererDescripteur from portable code.
void* descripteurDeMonObjet(const std::string& sid);
void libererDescripteur(void* descripteur);

// The SID text of the user of this process's token, or nothing.
std::optional<std::string> compteDuProcessus();

// The SID text of the owner of a kernel object (a HANDLE), or nothing. On
// Linux the handle carries a file descriptor, cast through std::intptr_t.
std::optional<std::string> proprietaireDuNoyau(void* poignee);

}  // namespace agent

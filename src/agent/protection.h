// Data protection bound to the running account (DPAPI on Windows, with
// CRYPTPROTECT_UI_FORBIDDEN and no extra entropy), used for the identity
// secret and the relay token. The Linux stand-in refuses blobs made by
// another account or damaged, and keeps its key readable by the owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace protection {

// False when the system refuses; `blob` is then left empty.
bool proteger(const std::uint8_t* clair, std::size_t n, const char16_t* description,
              std::vector<std::uint8_t>& blob);
// False when the blob is damaged or belongs to another account; `clair` is
// then left empty. The system's own plaintext buffer is wiped before release.
bool deproteger(const std::uint8_t* blob, std::size_t n, std::vector<std::uint8_t>& clair);

}  // namespace protection

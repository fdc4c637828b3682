// The Windows command line as the role choice reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace roles {

// `ligne` split by CommandLineToArgvW, without the program name; nothing
// when the split fails.
std::optional<std::vector<std::u16string>> argumentsApresLeProgramme(const wchar_t* ligne);

}  // namespace roles

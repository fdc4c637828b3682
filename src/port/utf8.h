// Strict UTF-8: the one decoder behind every check and conversion of text
// that comes from outside (labels, JSON, file contents).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace port {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at s[i], with
// its scalar value in `cp`; 0 when the bytes from i do not start one
// (overlong forms, surrogates, values above U+10FFFF, cut sequences).
std::size_t lireUtf8(std::string_view s, std::size_t i, char32_t& cp);
// Appends the UTF-8 form of a scalar value.
void ajouterUtf8(std::string& out, char32_t cp);

}  // namespace port

// Reading and writing the flat JSON objects of the local API, the pairing
// replies and the relay directory bodies, without a general parser.
// Pure functions; any thread may call them at any time.
#pragma once

#include <string>
#include <string_view>

namespace json {

// The text escaped for insertion between double quotes: `"` and `\` get a
// backslash, bytes 0x00-0x1F become "\u%04x" (lower-case hex), well-formed
// UTF-8 and every other byte are copied. A byte that does not belong to a
// well-formed UTF-8 sequence becomes "\ufffd" (one per maximal ill-formed
// part), so that the result is always valid JSON. Never fails.
std::string echapper(std::string_view texte);

// The raw text of the field `key` of a flat JSON object: a string value
// without its quotes and with its escapes left as they are, or a bare token
// (number, true, false, null). Empty when the key is absent or the value
// unreadable. Only a string standing where a key stands (first in the
// object, or after a comma, and not inside a nested value) is taken as a
// key, so a value that happens to spell a key name is never mistaken for it.
std::string jsonField(std::string_view line, std::string_view key);

// The JSON string escapes of a raw field decoded into UTF-8. Lone or
// mismatched surrogates give U+FFFD; a malformed \u escape leaves the letter
// u and the rest as text. Never fails.
std::string jsonUnescape(std::string_view raw);

}  // namespace json

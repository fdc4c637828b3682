// Readers of the relay's flat JSON objects (its "session" command, the
// directory replies). No escape handling: a value ends at the next double
// quote, so an escaped quote cuts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent::canal {

// Index of the first character of a key's value: after the first ':' that
// follows the first occurrence of the quoted key, and its spaces and tabs.
// npos when the key or the ':' is missing or nothing follows.
std::size_t debutValeur(const std::string& json, const std::string& cle);
// The text of a key whose value is a quoted string, without unescaping; ""
// for an absent key, a value that is not a string, or no closing quote.
std::string champTexte(const std::string& json, const std::string& cle);

struct AnnonceSession {
  std::string session_id;   // "" when absent or not a quoted string
  std::string relay_ip;     // dotted IPv4 as written; "" likewise
  std::int32_t video_port = 0;  // 0..65535; 0 when absent or invalid
  std::int32_t cmd_port = 0;
};

AnnonceSession lireAnnonceSession(const std::string& texte);

// The relay's own lenient reading of a flat object's field, on purpose apart
// from json::jsonField: the key is found anywhere in the text (its first
// quoted occurrence), a quoted value runs to the next double quote (no
// escapes), a bare value is the run of digits and '-' that starts it; "" when
// absent. Only the pinned relay's commands are read this way.
std::string champRelai(const std::string& texte, const std::string& nom);

}  // namespace agent::canal

// Reader of the relay's "session" command (a flat JSON object).
#pragma once

#include <cstdint>
#include <string>

namespace agent::canal {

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

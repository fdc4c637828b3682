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

}  // namespace agent::canal

// The bodies the PC sends to the relay's directory and the bookkeeping of
// its challenges, shared by the announcement loop and the departure notices.
// Bodies are one-line JSON objects, members in a fixed order, no spaces.
#pragma once

#include <string>
#include <string_view>

#include "session/canal.h"

namespace agent {
class Identity;
}

namespace agent::canal {

// The relay's last challenge and challenge key (64 hex digits, an X25519
// key), and the last ticket given with an accepted announcement.
struct EtatPreuve {
  std::string defi;
  std::string cle_defi;
  std::string ticket;
};

inline constexpr int kAttenteReleveMs = 25000;

std::string corpsReleve(const std::string& cle, const std::string& defi, const std::string& preuve,
                        int attenteMs);
std::string corpsDepart(const std::string& cle, const std::string& defi, const std::string& preuve);
std::string corpsReponse(const std::string& payload);

// Status 403 with "error" exactly "preuve_refusee".
bool estRefusPreuve(int status, const std::string& reponse);
// Whether to announce again at once (one retry after a proof refusal);
// keeps a new challenge pair only when both halves came, and a new ticket
// of 200 only when it is lower-case hex.
bool apresAnnonce(EtatPreuve& etat, int status, const std::string& reponse, bool dejaRetente);

}  // namespace agent::canal

namespace agent {

// The workstation proof for the stored challenge, as 64 hex digits; "" when
// there is no challenge key yet or the proof cannot be made. The pinned
// relay key is read afresh.
std::string prouver(const Identity& identite, const canal::EtatPreuve& etat, std::string_view usage,
                    std::string_view extra);

}  // namespace agent

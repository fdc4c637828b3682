// ICE candidates: where the PC or the phone may be reachable, exchanged as
// one-line texts through the relay's directory. IPv4 only. The record itself
// (ice::Candidate, its priority and its line) is the session's, below this
// folder: session/candidat_ice.h.
//
// Candidate line: type name, component, dotted address, port, separated by
// single spaces, decimal, no line end ("host 1 192.168.1.20 48101"). Lines
// of a request or an answer are joined by "\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/candidat_ice.h"

namespace ice {

// Exactly four whitespace-separated tokens: "host" | "srflx" | "relay"
// (case-sensitive), component 1 or 2, four dot-separated parts of 1-3
// digits up to 255, port 1-65535. Local preference 0. Nothing otherwise.
std::optional<Candidate> parse_candidate(std::string_view line);

// The first n, or all when n is 0 or not smaller than the list.
std::vector<Candidate> limit_candidates(std::vector<Candidate> list, std::size_t n);

// "%u.%u.%u.%u" of an address in host byte order.
std::string to_dotted(std::uint32_t address);

// A server-reflexive candidate from a STUN-mapped address (host byte
// order): false when a host candidate of that component already has this
// address and port (no translation in the way); else `out` takes type
// srflx, the address, port and component (its local preference is kept).
bool reflexive_candidate(std::uint32_t mappedAddress, std::uint16_t mappedPort,
                         const std::vector<Candidate>& hostCandidates, std::uint16_t component,
                         Candidate& out);

}  // namespace ice

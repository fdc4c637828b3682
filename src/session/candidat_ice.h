// One ICE candidate: where the PC or the phone may be reachable. IPv4 only.
// The session keeps the phone's; the reachability code (network/) gathers
// and parses them.
#pragma once

#include <cstdint>
#include <string>

namespace ice {

enum class CandidateType : std::uint8_t { host = 0, srflx = 1, relay = 2 };

struct Candidate {
  CandidateType type = CandidateType::host;
  std::string address;  // dotted IPv4, kept as written when parsed
  std::uint16_t port = 0;
  std::uint16_t component = 1;  // 1 or 2
  std::uint16_t localPreference = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace ice

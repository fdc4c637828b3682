// One ICE candidate: where the PC or the phone may be reachable. IPv4 only.
// The session keeps the phone's; the reachability code (network/
// ice_candidates.h) gathers them and reads and writes their lines.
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

  // type preference (host 126, srflx 100, relay 0) << 24
  //   + local preference << 8 + (256 - component)
  std::uint32_t priority() const;
  // The candidate line: type name, component, dotted address, port,
  // separated by single spaces ("host 1 192.168.1.20 48101").
  std::string to_string() const;
};

}  // namespace ice

// One ICE candidate: where the PC or the phone may be reachable. IPv4 only.
// The session keeps the phone's; the reachability code (network/
// ice_candidates.h) gathers them and reads and writes their lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ice {

// Both sides' lists stay this short: the PC publishes at most this many, and
// keeps at most this many of the phone's to punch towards.
inline constexpr std::size_t kMaxCandidats = 8;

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

// The phone's candidates as the session punches them. The list comes from
// the outside (the relay carries it), and every entry costs a STUN request
// every 250 ms to an address the sender chose: keep the first kMaxCandidats
// usable ones, once each (same IPv4 address and port, however written), and
// drop what no phone can be reached at: 0.0.0.0/8, multicast, broadcast, port
// 0 or an address that is not dotted IPv4. Loopback stays (development runs).
class TriCandidats {
 public:
  // False when `c` was dropped (and counted).
  bool ajouter(Candidate c);
  const std::vector<Candidate>& retenus() const { return retenus_; }
  std::vector<Candidate> prendre() { return std::move(retenus_); }
  std::size_t doubles() const { return doubles_; }
  std::size_t inutilisables() const { return inutilisables_; }
  std::size_t enTrop() const { return enTrop_; }
  // One log text of what was dropped, "" when nothing was.
  std::string bilan() const;

 private:
  std::vector<Candidate> retenus_;
  std::vector<std::uint64_t> vus_;  // address << 16 | port of each kept one
  std::size_t doubles_ = 0;
  std::size_t inutilisables_ = 0;
  std::size_t enTrop_ = 0;
};

// An IPv4 address (host order) a phone may be reached at.
bool adresseJoignable(std::uint32_t adresse);

}  // namespace ice

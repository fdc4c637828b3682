// The PC's IPv4 host candidates, from its network adapters.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "network/ice_candidates.h"

namespace ice {

struct GatherOptions {
  std::uint16_t port1 = 0;  // port of the component-1 candidates
  std::uint16_t port2 = 0;  // port of the component-2 candidates
};

// One adapter as the system lists it, reduced to what gathering reads.
struct Adaptateur {
  static constexpr std::uint32_t kEnService = 1;    // IfOperStatusUp
  static constexpr std::uint32_t kEthernet = 6;
  static constexpr std::uint32_t kWifi = 71;        // IEEE 802.11
  static constexpr std::uint32_t kBouclage = 24;    // software loopback
  std::uint32_t etat = 0;
  std::uint32_t type = 0;
  std::vector<std::uint32_t> ipv4;  // unicast addresses, host byte order, in order
};

// The system's adapters in its order; nothing when they cannot be listed.
std::optional<std::vector<Adaptateur>> listerAdaptateurs();

// Candidates from adapters that are up and not loopback, skipping 0.0.0.0,
// 127/8 and 169.254/16; local preference 60000 Ethernet, 40000 Wi-Fi,
// 20000 otherwise; one candidate per address and component; ranked by
// priority (stable), at most 8.
//
// A component whose port is 0 gives no candidate: nothing listens there,
// the candidate parser on both ends refuses port 0, and such lines would
// only push usable ones (the session's server-reflexive candidate) past the
// limit of 8.
std::vector<Candidate> candidatsDesAdaptateurs(const std::vector<Adaptateur>& adaptateurs,
                                               const GatherOptions& options);

// candidatsDesAdaptateurs over listerAdaptateurs; empty when the adapters
// cannot be listed.
std::vector<Candidate> gather_host_candidates(const GatherOptions& options);

// What the PC publishes: its host candidates, then the session's
// server-reflexive ones, cut to 8.
std::vector<Candidate> candidatsPublies(std::vector<Candidate> hotes,
                                        const std::vector<Candidate>& reflexifs);

// The start-up's answer to "which candidates does the PC publish": the host
// candidates on the sessions' UDP port (component 2 has no port), then the
// running session's server-reflexive ones, cut to 8; each kept candidate is
// logged as "ice:   <line>".
inline constexpr std::uint16_t kPortSession = 48101;
std::vector<Candidate> candidatsDuPoste(const std::vector<Candidate>& reflexifsDeLaSession,
                                        std::uint16_t portSession = kPortSession);

}  // namespace ice

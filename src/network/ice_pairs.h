// ICE candidate pairs: each local candidate with each remote one of the same
// component, ranked the way both ends of an ICE session rank them. The
// PC's connectivity checks punch towards every remote candidate and do not
// rank pairs; this is the model for checks that do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/candidat_ice.h"

namespace ice {

// Which end nominates: the controlling agent's candidate priority is G in
// the pair priority, the other end's is D.
enum class Role : std::uint8_t { controlled = 0, controlling = 1 };

// 2^32 * min(G, D) + 2 * max(G, D) + (1 if G > D), in 64 bits. Exact for
// every priority a candidate can have (type preference <= 126 keeps them
// below 2^31) and for any inputs unless both are 2^32 - 1, the one case
// past 2^64 - 1: it saturates there rather than wrap to the bottom.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d);

struct CandidatePair {
  Candidate local;   // the PC's
  Candidate remote;  // the phone's
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;

  // G is the local candidate's priority when the PC is controlling, else
  // the remote one's.
  std::uint64_t priority(Role pcRole) const;
};

// Every local with every remote candidate of the same component, formed
// local by local in list order, each local with the remotes in their order;
// then ranked by pair priority, highest first, keeping that order among
// equal priorities.
std::vector<CandidatePair> form_pairs(const std::vector<Candidate>& locals,
                                      const std::vector<Candidate>& remotes, Role pcRole);

// The first n pairs, or all when n is 0 or not smaller than the list.
std::vector<CandidatePair> prune_pairs(std::vector<CandidatePair> pairs, std::size_t n);

}  // namespace ice

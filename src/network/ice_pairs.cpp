/*
 * Pairs candidates by component and ranks the pairs so that both ends reach the same order.
 * form_pairs computes each priority once, sorts on it and then drops it; prune_pairs keeps the
 * head of the list, so it has to run after the ranking.
 */
#include "network/ice_pairs.h"

#include <algorithm>
#include <limits>

namespace ice {

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  const std::uint64_t bas = std::min(g, d);
  const std::uint64_t haut = std::max(g, d);
  // For g = 5 and d = 3 the result is 3 * 2^32 + 11; swapped, it ends in 10.
  const std::uint64_t queue = 2 * haut + (g > d ? 1 : 0);  // below 2^33
  const std::uint64_t tete = bas << 32;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before adding, because the sum itself would wrap.
  if (tete > kMax - queue) return kMax;
  return tete + queue;
}

std::uint64_t CandidatePair::priority(Role pcRole) const {
  const std::uint32_t l = local.priority();
  const std::uint32_t r = remote.priority();
  // G belongs to the controlling end, so the arguments swap with the role.
  return pcRole == Role::controlling ? pair_priority(l, r) : pair_priority(r, l);
}

std::vector<CandidatePair> form_pairs(const std::vector<Candidate>& locals,
                                      const std::vector<Candidate>& remotes, Role pcRole) {
  struct Rangee {
    std::uint64_t priorite;
    CandidatePair paire;
  };
  std::vector<Rangee> rangees;
  for (const Candidate& l : locals)
    for (const Candidate& r : remotes)
      if (l.component == r.component) {
        CandidatePair p{l, r};
        // Read before p is moved from on the next line.
        const std::uint64_t priorite = p.priority(pcRole);
        rangees.push_back({priorite, std::move(p)});
      }
  std::stable_sort(rangees.begin(), rangees.end(),
                   [](const Rangee& a, const Rangee& b) { return a.priorite > b.priorite; });
  std::vector<CandidatePair> paires;
  paires.reserve(rangees.size());
  for (Rangee& r : rangees) paires.push_back(std::move(r.paire));
  return paires;
}

std::vector<CandidatePair> prune_pairs(std::vector<CandidatePair> pairs, std::size_t n) {
  if (n != 0 && n < pairs.size()) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(n), pairs.end());
  return pairs;
}

}  // namespace ice

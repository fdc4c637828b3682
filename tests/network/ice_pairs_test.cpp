// Candidate pairs: the pair priority in both roles, forming and ranking,
// pruning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "network/ice_candidates.h"
#include "network/ice_pairs.h"

namespace {

using ice::Candidate;
using ice::CandidatePair;
using ice::CandidateType;
using ice::Role;

// Builds the candidates of these tests on one fixed port, 48101, so only type, address, component
// and preference tell two of them apart. The default preference of 0 suits the server-reflexive
// ones, which the tests rank below hosts.
Candidate candidat(CandidateType type, const char* adresse, std::uint16_t composante,
                   std::uint16_t preference = 0) {
  return {type, adresse, 48101, composante, preference};
}

// "local line | remote line" of each pair, in order.
std::vector<std::string> lignes(const std::vector<CandidatePair>& paires) {
  std::vector<std::string> l;
  // The printed form holds type, component, address and port but no local preference. Two pairs
  // that differ only in preference give the same line, so a test comparing lines sees their order
  // only if the addresses differ.
  for (const CandidatePair& p : paires) l.push_back(p.local.to_string() + " | " + p.remote.to_string());
  return l;
}

// The expected values follow 2^32 * min(G, D) + 2 * max(G, D) + (1 if G > D). For G = 7 and D = 3
// that is 3 in the high word, then 14 + 1 = 0xF. With the two swapped the last bit is not earned
// and the low word is 0xE.
TEST(IcePaires, PrioriteDeLaPaire) {
  struct Cas {
    // g is the controlling side's candidate priority and d the controlled side's. The order of the
    // arguments counts, because only g > d earns the last bit.
    std::uint32_t g, d;
    std::uint64_t attendu;
  };
  const Cas cas[] = {
      {0, 0, 0},
      {1, 0, 3},
      {0, 1, 2},
      {5, 5, 0x50000000Aull},  // G == D: no tie-break bit
      {7, 3, 0x30000000Full},
      {3, 7, 0x30000000Eull},
      {0xFFFFFFFFu, 0, 0x1FFFFFFFFull},
      {0, 0xFFFFFFFFu, 0x1FFFFFFFEull},
      {0x80000000u, 0x80000000u, 0x8000000100000000ull},
      {0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFFFFFFFFFCull},
      {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFEull},
      {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFFFFFFFFFull},
      // 2^64 + 2^32 - 2 does not fit: the top, not a wrapped small value.
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
      // The highest a candidate can have: host, local preference 65535, component 1.
      {2130706431u, 2130706431u, 0x7EFFFFFFFDFFFFFEull},
  };
  for (const Cas& c : cas)
    EXPECT_EQ(ice::pair_priority(c.g, c.d), c.attendu) << c.g << " " << c.d;

  // G is the PC's candidate only when the PC is controlling.
  const CandidatePair p{candidat(CandidateType::host, "192.168.1.20", 1, 60000),
                        candidat(CandidateType::srflx, "203.0.113.7", 1)};
  // 126 * 2^24 + 60000 * 256 + 255. The two candidate priorities are pinned first, so a failure in
  // the pair values below can only come from the way they are combined.
  ASSERT_EQ(p.local.priority(), 2129289471u);
  // 100 * 2^24 + 0 * 256 + 255, which is 0x640000FF.
  ASSERT_EQ(p.remote.priority(), 1677721855u);
  // The smaller priority, 0x640000FF, is the high word. Twice the larger, 2 * 0x7EEA60FF, gives
  // 0xFDD4C1FE, and the local candidate, being G and the larger one, adds 1.
  EXPECT_EQ(p.priority(Role::controlling), 0x640000FFFDD4C1FFull);
  // The remote candidate is G here and is the smaller one, so the same pair loses only the last
  // bit.
  EXPECT_EQ(p.priority(Role::controlled), 0x640000FFFDD4C1FEull);
  // The address takes no part in a priority, so this remote host equals the local one at
  // 2129289471. With G == D no role earns the bit, and both sides compute the same value.
  const CandidatePair egaux{p.local, candidat(CandidateType::host, "192.168.1.9", 1, 60000)};
  EXPECT_EQ(egaux.priority(Role::controlling), egaux.priority(Role::controlled));
  EXPECT_EQ(egaux.priority(Role::controlling), ice::pair_priority(2129289471u, 2129289471u));
}

// Both lists are passed lowest first, so the expected order can only come from the ranking in
// form_pairs and not from the order of its input.
TEST(IcePaires, FormationParComposanteEtRang) {
  const Candidate lHaut = candidat(CandidateType::host, "192.168.1.20", 1, 60000);
  const Candidate lBas = candidat(CandidateType::srflx, "203.0.113.7", 1);
  const Candidate rHaut = candidat(CandidateType::host, "10.0.0.5", 1, 60000);  // same as lHaut
  const Candidate rBas = candidat(CandidateType::srflx, "198.51.100.4", 1);     // same as lBas

  // Highest first; the two mixed pairs differ only by the bit the
  // controlling side's candidate earns, so the role decides their order.
  EXPECT_EQ(lignes(ice::form_pairs({lBas, lHaut}, {rBas, rHaut}, Role::controlling)),
            (std::vector<std::string>{
                "host 1 192.168.1.20 48101 | host 1 10.0.0.5 48101",
                "host 1 192.168.1.20 48101 | srflx 1 198.51.100.4 48101",
                "srflx 1 203.0.113.7 48101 | host 1 10.0.0.5 48101",
                "srflx 1 203.0.113.7 48101 | srflx 1 198.51.100.4 48101",
            }));
  // Now G is the remote candidate. The pair of the local srflx and the remote host has G > D and
  // gains the bit, which lifts it above its mirror pair. The first and last pairs do not move,
  // since their G and D are equal.
  EXPECT_EQ(lignes(ice::form_pairs({lBas, lHaut}, {rBas, rHaut}, Role::controlled)),
            (std::vector<std::string>{
                "host 1 192.168.1.20 48101 | host 1 10.0.0.5 48101",
                "srflx 1 203.0.113.7 48101 | host 1 10.0.0.5 48101",
                "host 1 192.168.1.20 48101 | srflx 1 198.51.100.4 48101",
                "srflx 1 203.0.113.7 48101 | srflx 1 198.51.100.4 48101",
            }));

  // Only same-component pairs; a component-2 pair ranks below its
  // component-1 twin.
  const Candidate l2 = candidat(CandidateType::host, "192.168.1.20", 2, 60000);
  // Component 2 contributes 256 - 2 = 254 instead of 255, so these two candidates are worth
  // 2129289470, one less than the component-1 hosts.
  const Candidate r2 = candidat(CandidateType::host, "10.0.0.5", 2, 60000);
  // Two locals by two remotes make four combinations. The two that mix components are dropped, and
  // the component-1 pair comes first although l2 was passed before lHaut.
  EXPECT_EQ(lignes(ice::form_pairs({l2, lHaut}, {rHaut, r2}, Role::controlling)),
            (std::vector<std::string>{
                "host 1 192.168.1.20 48101 | host 1 10.0.0.5 48101",
                "host 2 192.168.1.20 48101 | host 2 10.0.0.5 48101",
            }));
  // Every remote is on component 1 and the only local is on component 2, so nothing can be paired.
  EXPECT_TRUE(ice::form_pairs({l2}, {rHaut, rBas}, Role::controlling).empty());

  // Equal priorities keep the forming order: local by local, remotes in order.
  const Candidate a = candidat(CandidateType::host, "192.168.1.1", 1, 40000);
  // The four hosts differ only by address and so share one priority. All four pairs tie in either
  // role, and nothing but a stable ranking keeps the order expected below.
  const Candidate b = candidat(CandidateType::host, "192.168.1.2", 1, 40000);
  const Candidate x = candidat(CandidateType::host, "10.0.0.1", 1, 40000);
  const Candidate y = candidat(CandidateType::host, "10.0.0.2", 1, 40000);
  for (const Role role : {Role::controlling, Role::controlled})
    EXPECT_EQ(lignes(ice::form_pairs({a, b}, {x, y}, role)),
              (std::vector<std::string>{
                  "host 1 192.168.1.1 48101 | host 1 10.0.0.1 48101",
                  "host 1 192.168.1.1 48101 | host 1 10.0.0.2 48101",
                  "host 1 192.168.1.2 48101 | host 1 10.0.0.1 48101",
                  "host 1 192.168.1.2 48101 | host 1 10.0.0.2 48101",
              }));

  // A full exchange (8 by 8), two ranks of locals interleaved: the ties
  // still come out in forming order.
  std::vector<Candidate> locaux, distants;
  // A short list can come out in order by luck even from an unstable sort. These 64 pairs, with
  // only two distinct priorities, make that much less likely.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i + 1);
    // Even indexes take preference 40000 and odd ones 20000, so the higher rank has to be pulled
    // out from between the lower one.
    locaux.push_back({CandidateType::host, "192.168.1." + n, 48101, 1,
                      static_cast<std::uint16_t>(i % 2 == 0 ? 40000 : 20000)});
    distants.push_back({CandidateType::srflx, "203.0.113." + n, 48101, 1, 0});
  }
  std::vector<std::string> attendu;
  // Rank 0 takes locals 0, 2, 4 and 6, and rank 1 takes 1, 3, 5 and 7. Each local meets the eight
  // remotes in their given order, so each rank yields 32 lines.
  for (const int rang : {0, 1})
    for (int i = rang; i < 8; i += 2)
      for (const Candidate& r : distants) attendu.push_back(locaux[i].to_string() + " | " + r.to_string());
  EXPECT_EQ(lignes(ice::form_pairs(locaux, distants, Role::controlled)), attendu);

  // An empty list on either side, or on both, gives no pairs.
  EXPECT_TRUE(ice::form_pairs({}, {rHaut}, Role::controlling).empty());
  EXPECT_TRUE(ice::form_pairs({lHaut}, {}, Role::controlled).empty());
  EXPECT_TRUE(ice::form_pairs({}, {}, Role::controlling).empty());
}

// Pruning keeps the head of a list already ranked by form_pairs: it cuts and does not reorder. A
// limit of 0 means no limit, and a limit above the size changes nothing.
TEST(IcePaires, Elagage) {
  std::vector<Candidate> locaux, distants;
  for (std::uint16_t i = 0; i < 3; ++i) {
    // The steps of 1000 and 7 give each local and each remote its own priority. The nine pairs
    // then have nine distinct values and their ranking holds no ties.
    locaux.push_back(candidat(CandidateType::host, "192.168.1.20", 1, static_cast<std::uint16_t>(1000 * i)));
    distants.push_back(candidat(CandidateType::srflx, "203.0.113.7", 1, static_cast<std::uint16_t>(7 * i)));
  }
  const auto paires = ice::form_pairs(locaux, distants, Role::controlling);
  ASSERT_EQ(paires.size(), 9u);
  struct Cas {
    std::size_t n, taille;
  };
  // Each case is a limit and the size expected from nine pairs: 0 keeps all nine, 1 and 4 cut, 9
  // is the exact fit, 10 and 1000 exceed the list.
  for (const Cas c : {Cas{0, 9}, Cas{1, 1}, Cas{4, 4}, Cas{9, 9}, Cas{10, 9}, Cas{1000, 9}}) {
    const auto gardees = ice::prune_pairs(paires, c.n);
    ASSERT_EQ(gardees.size(), c.taille) << c.n;
    // This form of std::equal takes its length from gardees alone and needs paires to be at least
    // as long. The size assertion just above ensures that before the comparison runs.
    EXPECT_TRUE(std::equal(gardees.begin(), gardees.end(), paires.begin())) << c.n;
  }
  EXPECT_TRUE(ice::prune_pairs({}, 0).empty());
  EXPECT_TRUE(ice::prune_pairs({}, 3).empty());
}

}  // namespace

/*
 * Turns the adapter list into ranked ICE host candidates, adds the server-reflexive ones and cuts
 * the result to kMaxCandidats. candidatsDuPoste drives the whole path: gather_host_candidates
 * lists the adapters and has them filtered and ranked, then candidatsPublies appends and cuts
 * again. Nothing is kept between calls, so each call lists the adapters afresh.
 */
#include "network/ice_gather.h"

#include <algorithm>

#include "agent/journal_agent.h"

namespace ice {

std::vector<Candidate> candidatsDesAdaptateurs(const std::vector<Adaptateur>& adaptateurs,
                                               const GatherOptions& options) {
  std::vector<Candidate> out;
  for (const Adaptateur& a : adaptateurs) {
    if (a.etat != Adaptateur::kEnService || a.type == Adaptateur::kBouclage) continue;
    const std::uint16_t pref = a.type == Adaptateur::kEthernet ? 60000
                               : a.type == Adaptateur::kWifi  ? 40000
                                                              : 20000;
    for (const std::uint32_t ip : a.ipv4) {
      if (ip == 0 || (ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
      for (const std::uint16_t composante : {std::uint16_t{1}, std::uint16_t{2}}) {
        const std::uint16_t port = composante == 1 ? options.port1 : options.port2;
        if (port == 0) continue;
        Candidate c;
        c.type = CandidateType::host;
        c.address = to_dotted(ip);
        c.port = port;
        c.component = composante;
        c.localPreference = pref;
        out.push_back(std::move(c));
      }
    }
  }
  // Ranked before the cut; the stable sort keeps adapter and address order among equal priorities.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& x, const Candidate& y) {
    return x.priority() > y.priority();
  });
  return limit_candidates(std::move(out), kMaxCandidats);
}

std::vector<Candidate> gather_host_candidates(const GatherOptions& options) {
  const auto adaptateurs = listerAdaptateurs();
  if (!adaptateurs) return {};
  return candidatsDesAdaptateurs(*adaptateurs, options);
}

std::vector<Candidate> candidatsPublies(std::vector<Candidate> hotes,
                                        const std::vector<Candidate>& reflexifs) {
  hotes.insert(hotes.end(), reflexifs.begin(), reflexifs.end());
  return limit_candidates(std::move(hotes), kMaxCandidats);
}

}  // namespace ice

namespace ice {

std::vector<Candidate> candidatsDuPoste(const std::vector<Candidate>& reflexifsDeLaSession,
                                        std::uint16_t portSession) {
  // The 0 is port2, so the component loop skips component 2 and each usable address gives one
  // candidate.
  auto publies = candidatsPublies(gather_host_candidates({portSession, 0}), reflexifsDeLaSession);
  for (const Candidate& c : publies) agentLog("ice:   %s", c.to_string().c_str());
  return publies;
}

}  // namespace ice

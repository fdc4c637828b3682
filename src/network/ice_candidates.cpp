/*
 * Reads candidate lines into records and builds server-reflexive candidates from mapped addresses.
 * parse_candidate splits a line into views on the caller's text, checks each token strictly and
 * copies the address only once all have passed. reflexive_candidate works from a numeric address
 * instead, using to_dotted so that it can be compared with the host candidates' text. The
 * functions share no state.
 */
#include "network/ice_candidates.h"

#include <cstdio>

namespace ice {
namespace {

// The carriage return counts as a blank, so a line cut from CRLF text parses like any other.
bool blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// 1 to `max` decimal digits; the value, or nothing.
std::optional<std::uint64_t> nombre(std::string_view s, std::size_t max) {
  // The digit limit also rules out overflow: callers allow at most 10 digits, and 9999999999 fits
  // easily in 64 bits.
  if (s.empty() || s.size() > max) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool adresseValide(std::string_view a) {
  int parties = 0;
  while (true) {
    const std::size_t point = a.find('.');
    // On the last part `point` is npos and substr takes all that is left. "1.2.3." therefore ends
    // on an empty part, which nombre refuses.
    const auto v = nombre(a.substr(0, point), 3);
    if (!v || *v > 255) return false;
    ++parties;
    if (point == std::string_view::npos) break;
    a.remove_prefix(point + 1);
  }
  return parties == 4;
}

}  // namespace

std::optional<Candidate> parse_candidate(std::string_view line) {
  std::vector<std::string_view> jetons;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blanc(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t debut = i;
    while (i < line.size() && !blanc(line[i])) ++i;
    // A fifth token rejects the line at once, so an overlong line never grows the vector past four
    // entries.
    if (jetons.size() == 4) return std::nullopt;
    jetons.push_back(line.substr(debut, i - debut));
  }
  if (jetons.size() != 4) return std::nullopt;
  Candidate c;
  if (jetons[0] == "host") c.type = CandidateType::host;
  else if (jetons[0] == "srflx") c.type = CandidateType::srflx;
  else if (jetons[0] == "relay") c.type = CandidateType::relay;
  else return std::nullopt;
  const auto composante = nombre(jetons[1], 10);
  if (!composante || (*composante != 1 && *composante != 2)) return std::nullopt;
  if (!adresseValide(jetons[2])) return std::nullopt;
  const auto port = nombre(jetons[3], 10);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  // The range tests above make both narrowing casts lossless.
  c.component = static_cast<std::uint16_t>(*composante);
  c.address = std::string(jetons[2]);
  c.port = static_cast<std::uint16_t>(*port);
  c.localPreference = 0;
  return c;
}

std::vector<Candidate> limit_candidates(std::vector<Candidate> list, std::size_t n) {
  // The front of the list is kept, so a caller that wants the best candidates must sort first.
  if (n != 0 && n < list.size()) list.resize(n);
  return list;
}

std::string to_dotted(std::uint32_t a) {
  char t[16];
  // The highest byte comes first: 0xC0A80114 gives 192.168.1.20.
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu,
                a & 0xFFu);
  return t;
}

bool reflexive_candidate(std::uint32_t mappedAddress, std::uint16_t mappedPort,
                         const std::vector<Candidate>& hostCandidates, std::uint16_t component,
                         Candidate& out) {
  const std::string adresse = to_dotted(mappedAddress);
  // All three fields must match: the same address with another port means the port was translated,
  // and the candidate is worth publishing. On false, `out` is left untouched.
  for (const Candidate& h : hostCandidates)
    if (h.component == component && h.address == adresse && h.port == mappedPort) return false;
  out.type = CandidateType::srflx;
  out.address = adresse;
  out.port = mappedPort;
  out.component = component;
  return true;
}

}  // namespace ice

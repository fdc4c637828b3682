/*
 * Ranks and prints ICE candidates, and filters the list of those received. TriCandidats::ajouter
 * tests each candidate for usability, then for duplication, then for room, and counts a drop under
 * the first test that fails. bilan turns those counts into one log text.
 */
#include "session/candidat_ice.h"

#include <algorithm>

#include "port/udp.h"

namespace ice {
namespace {

std::uint32_t preferenceDeType(CandidateType t) {
  switch (t) {
    case CandidateType::host: return 126;
    case CandidateType::srflx: return 100;
    case CandidateType::relay: return 0;
  }
  return 0;
}

const char* nomDeType(CandidateType t) {
  switch (t) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::relay: return "relay";
  }
  return "host";
}

}  // namespace

std::uint32_t Candidate::priority() const {
  // The three parts cannot overlap: the largest local preference with component 1 gives 16777215,
  // just under one step of type preference. A host with local preference 0 and component 1 gives
  // 2113929471.
  return (preferenceDeType(type) << 24) + (std::uint32_t{localPreference} << 8) +
         (256u - component);
}

std::string Candidate::to_string() const {
  return std::string(nomDeType(type)) + " " + std::to_string(component) + " " + address + " " +
         std::to_string(port);
}

bool adresseJoignable(std::uint32_t a) {
  const std::uint32_t premier = a >> 24;
  if (premier == 0) return false;                     // "this network"
  if (premier >= 224 && premier <= 239) return false;  // multicast
  return a != 0xFFFFFFFFu;                            // limited broadcast
}

bool TriCandidats::ajouter(Candidate c) {
  const auto a = port::lireIpv4(c.address);
  if (!a || c.port == 0 || !adresseJoignable(*a)) {
    ++inutilisables_;
    return false;
  }
  // Widened before the shift so the address keeps its high bits. Type and component are not in the
  // key, so a srflx candidate repeating a host's address and port is a duplicate.
  const std::uint64_t cle = (std::uint64_t{*a} << 16) | c.port;
  if (std::find(vus_.begin(), vus_.end(), cle) != vus_.end()) {
    ++doubles_;
    return false;
  }
  // Tested after the duplicates, so a repeat of a kept candidate counts as a duplicate even when
  // the list is full.
  if (retenus_.size() >= kMaxCandidats) {
    ++enTrop_;
    return false;
  }
  // Only kept candidates are remembered; one dropped for lack of room counts as excess again if it
  // returns.
  vus_.push_back(cle);
  retenus_.push_back(std::move(c));
  return true;
}

std::string TriCandidats::bilan() const {
  if (doubles_ == 0 && inutilisables_ == 0 && enTrop_ == 0) return {};
  return "ice: candidats de l'app ecartes : " + std::to_string(doubles_) + " en double, " +
         std::to_string(inutilisables_) + " inutilisable(s), " + std::to_string(enTrop_) +
         " au-dela des " + std::to_string(kMaxCandidats) + " retenus";
}

}  // namespace ice

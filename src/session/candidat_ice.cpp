#include "session/candidat_ice.h"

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
  return (preferenceDeType(type) << 24) + (std::uint32_t{localPreference} << 8) +
         (256u - component);
}

std::string Candidate::to_string() const {
  return std::string(nomDeType(type)) + " " + std::to_string(component) + " " + address + " " +
         std::to_string(port);
}

}  // namespace ice

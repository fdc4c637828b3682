// The two notices that tell the relay the PC is leaving, sent by the
// Windows service: when Windows shuts down (tight budget: the system is
// going down) and when the agent is removed (before the identity and the
// pairing file are erased). Both prove the identity like the announcements
// and never create an identity. Nothing is logged here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/declaration.h"

namespace agent {

// 0: relay configuration not usable (nothing sent); 1: the relay answered
// the departure with a 2xx; 2: otherwise (no identity, Winsock, no answer,
// another status). At most two POSTs, both within about 2 s.
std::int32_t annoncerDepart();

// `status` is set to 0 first, then to the relay's status when it arrived
// within 3 s. Only the emptiness of `telephones` matters: the body never
// lists them. The exchange runs on a detached thread that may outlive the
// call; its late result is dropped.
declaration::Issue declarerDepartDuPoste(const std::vector<std::string>& telephones, int& status);

namespace depart {
// The declaration body; the challenge and proof appear only when made of
// 0-9 and a-f.
std::string corpsDeclaration(const std::string& defi, const std::string& preuve);
}  // namespace depart

}  // namespace agent

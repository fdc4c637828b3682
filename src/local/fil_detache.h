// Starting the long-lived detached threads of the local interface (masking
// screen, notification icon): a thread the system cannot create is a logged
// result, never an exception thrown into the caller (a session's command
// thread, the agent's start-up).
#pragma once

#include <functional>

namespace local_fil {

// Starts `corps` on a detached thread. False, with one log line naming
// `quoi`, when the system refused the thread.
bool demarrerDetache(std::function<void()> corps, const char* quoi);

namespace detail {
// Tests only: makes the next starts fail as the system would.
void refuserLesFils(bool refuser);
}  // namespace detail

}  // namespace local_fil

/*
 * Starts a function on a detached thread and turns a failed start into a log line and a false
 * result.
 */
#include "local/fil_detache.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "agent/journal_agent.h"

namespace local_fil {

namespace {
std::atomic<bool> g_refuser{false};
}

bool demarrerDetache(std::function<void()> corps, const char* quoi) {
  try {
    // Throws what std::thread would, so a simulated refusal runs the same handler as a real one.
    if (g_refuser.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(corps)).detach();
    return true;
  } catch (const std::system_error& e) {
    agentLog("%s: fil refuse par le systeme (%d) \xE2\x80\x94 %s indisponible", quoi,
             e.code().value(), quoi);
  } catch (const std::bad_alloc&) {
    // Allocation can fail before any thread exists.
    agentLog("%s: memoire refusee au demarrage du fil \xE2\x80\x94 %s indisponible", quoi, quoi);
  }
  return false;
}

namespace detail {
void refuserLesFils(bool refuser) { g_refuser.store(refuser); }
}  // namespace detail

}  // namespace local_fil

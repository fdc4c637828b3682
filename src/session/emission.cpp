/*
 * Waits for a deadline in a loop, rereading the clock after each wait.
 */
#include "session/emission.h"

namespace session {

bool attendreJusqua(MoyensEnvoi& m, std::int64_t echeance) {
  for (;;) {
    // Tested first, so a stop wins even over a deadline already passed.
    if (m.arrete()) return false;
    const std::int64_t reste = echeance - m.maintenantUs();
    if (reste <= 0) return true;
    m.attendreUs(reste);
  }
}

}  // namespace session

// Linux builds have no crash net: the sanitizers and core dumps that serve
// development here already report native faults, and a signal handler of our
// own would fight them for SIGSEGV. The line composition is portable and
// tested on both targets.
#include "agent/plantage.h"

namespace plantage {

void poserFilet(const char*) {}

}  // namespace plantage

// There is no clipboard of a window station here: the number is whatever a
// test set last (0 at start), which is all the portable code reads.
#include <atomic>

#include "local/presse_papier.h"

namespace presse_papier {
namespace {
std::atomic<std::uint32_t> g_sequence{0};
}

std::uint32_t sequenceActuelle() { return g_sequence.load(); }

namespace detail {
void poserSequence(std::uint32_t valeur) { g_sequence.store(valeur); }
}  // namespace detail

}  // namespace presse_papier

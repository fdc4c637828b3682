/*
 * Supplies the portable clipboard code with the sequence number Windows keeps.
 */
#include <windows.h>

#include "local/presse_papier.h"

namespace presse_papier {

std::uint32_t sequenceActuelle() {
  return static_cast<std::uint32_t>(GetClipboardSequenceNumber());
}

}  // namespace presse_papier

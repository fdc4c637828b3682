// Shared between the portable entry points of the masking screen and the
// per-target thread body (masquage_windows.cpp, masquage_linux.cpp).
#pragma once

#include <atomic>

#include "local/masquage_decisions.h"

namespace masquage::fil {

std::atomic<bool>& voulu();  // the wish; read by the thread at each tick
std::atomic<Etat>& etat();   // published by the thread
// The thread body, started once by souhaiter(true), never returns.
void boucle();

}  // namespace masquage::fil

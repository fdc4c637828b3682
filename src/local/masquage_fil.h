// Shared between the portable entry points of the masking screen and the
// per-target thread body (masquage_windows.cpp, masquage_linux.cpp).
#pragma once

#include <atomic>
#include <functional>

#include "local/masquage_decisions.h"

namespace masquage::fil {

std::atomic<bool>& voulu();  // the wish; read by the thread at each tick
std::atomic<Etat>& etat();   // published by the thread
// The thread body, started by the first souhaiter(true) the system lets
// start a thread; never returns.
void boucle();

inline constexpr int kAttentesEntreEssais = 10;  // of 500 ms each: 5 s
// The thread's windows before its loop: `preparer` is called until it
// succeeds (with premiere true the first time only, so that it logs its
// failure once); between tries, kAttentesEntreEssais calls of `attendre`,
// each after publishing what a wish then gets (refused while masking is
// wished, not masked otherwise). A recovery after a failure is logged.
void preparerAvecReprise(const std::function<bool(bool premiere)>& preparer,
                         const std::function<void()>& attendre);

}  // namespace masquage::fil

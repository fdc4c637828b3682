// The power state that a streaming session reports to its phone, so the phone
// learns that the PC is going to sleep or shutting down instead of seeing the
// stream simply stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace power_watch {

inline constexpr std::uint8_t kEveille = 0;         // awake
inline constexpr std::uint8_t kArretDeWindows = 1;  // shutting down or restarting
inline constexpr std::uint8_t kMiseEnVeille = 2;    // going to sleep

// WM_POWERBROADCAST events and the WM_ENDSESSION log-off bit.
inline constexpr std::uint64_t kSuspension = 4;          // PBT_APMSUSPEND
inline constexpr std::uint64_t kRepriseAutomatique = 18;  // PBT_APMRESUMEAUTOMATIC
inline constexpr std::uint64_t kFinDeSessionDeconnexion = 0x80000000;  // ENDSESSION_LOGOFF

// How long the end-of-session message is held once the state says "shutting
// down", so a session can tell the phone (it reports at least once a second).
inline constexpr int kRetenueFinDeSessionMs = 1500;

// The state after a power broadcast event. A shutdown under way stays one:
// nothing brings the state back from it.
std::uint8_t apresDiffusion(std::uint8_t actuel, std::uint64_t evenement);

// Whether a WM_ENDSESSION is Windows itself ending (shutdown or restart), as
// opposed to a cancelled end or a mere log-off.
bool arretDeWindows(std::uint64_t wParam, std::uint64_t lParam);

}  // namespace power_watch

// Created by the start-up, which sets the state to awake before start() and
// keeps the object for the life of the process. Readers load the state from
// any thread; only the watcher writes it.
struct PowerWatch {
  std::atomic<std::uint8_t> etat{power_watch::kEveille};

  // Starts the watcher (its own detached thread on Windows) and returns at
  // once; it lasts until the process ends. The state last started is the one
  // kept current. On Linux there is nothing to watch: the state stays what
  // its owner sets.
  void start();
};

namespace power_watch {

// Waits until the watcher last started has made its windows (or failed to),
// at most the given time; true when it is ready. For callers that must not
// miss the first messages, such as tests; immediate on Linux.
bool attendreFenetres(std::chrono::milliseconds delai);

}  // namespace power_watch

/*
 * Waits on a kernel timer owned by one object: creerMinuterieFine opens the handle, each attendre
 * arms it and blocks, and the destructor closes it.
 */
#include <windows.h>

#include "port/minuterie.h"
#include "port/minuterie_complements_windows.h"

namespace port {

namespace {

class MinuterieWindows final : public MinuterieFine {
 public:
  explicit MinuterieWindows(HANDLE h) : h_(h) {}
  ~MinuterieWindows() override { CloseHandle(h_); }
  // A copy would close the same handle twice.
  MinuterieWindows(const MinuterieWindows&) = delete;
  MinuterieWindows& operator=(const MinuterieWindows&) = delete;

  bool attendre(std::int64_t us) override {
    if (us <= 0) return true;
    LARGE_INTEGER echeance;
    echeance.QuadPart = -us * 10;  // relative, in 100-ns units
    if (!SetWaitableTimerEx(h_, &echeance, 0, nullptr, nullptr, nullptr, 0)) return false;
    // The timeout, in milliseconds, keeps a timer that never fires from blocking forever: 1500 µs
    // arms -15000 units and waits at most 51 ms.
    const DWORD delai = static_cast<DWORD>(us / 1000 + 50);
    return WaitForSingleObject(h_, delai) == WAIT_OBJECT_0;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<MinuterieFine> creerMinuterieFine(unsigned long* erreur) {
  HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
  if (!h) {
    if (erreur) *erreur = GetLastError();
    return nullptr;
  }
  return std::make_unique<MinuterieWindows>(h);
}

}  // namespace port

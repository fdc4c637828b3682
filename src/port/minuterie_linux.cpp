#include <cerrno>
#include <ctime>
#include <sys/prctl.h>

#include "port/minuterie.h"

namespace port {

namespace {

class MinuterieLinux final : public MinuterieFine {
 public:
  bool attendre(std::int64_t us) override {
    if (us <= 0) return true;
    if (!precis_) {
      // The waiting thread's default slack (50 µs) would make every paced
      // datagram that much late; a fine timer asks for none.
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      precis_ = true;
    }
    timespec fin{};
    if (::clock_gettime(CLOCK_MONOTONIC, &fin) != 0) return false;
    const std::int64_t ns = static_cast<std::int64_t>(fin.tv_nsec) + us * 1000;
    fin.tv_sec += static_cast<time_t>(ns / 1000000000);
    fin.tv_nsec = static_cast<long>(ns % 1000000000);
    // Absolute, so a signal that interrupts the sleep does not stretch it.
    for (;;) {
      const int r = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &fin, nullptr);
      if (r == 0) return true;
      if (r != EINTR) return false;
    }
  }

 private:
  bool precis_ = false;  // slack set for the thread that waits
};

}  // namespace

std::unique_ptr<MinuterieFine> creerMinuterieFine(unsigned long*) {
  return std::make_unique<MinuterieLinux>();
}

}  // namespace port

// The calling thread's CPU time, for the stand-ins' own accounting (what a
// benchmark tells apart from the product's). Linux files only.
#pragma once

#include <time.h>

#include <cstdint>

namespace video {

inline std::int64_t cpuDuFilUs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace video

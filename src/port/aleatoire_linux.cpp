// The kernel's generator stands in for the Windows system generator; its
// failure is reported with the same text the callers know.
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "port/primitives.h"

namespace crypto {

void aleatoire(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::getrandom(out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("BCryptGenRandom a echoue");
    out += r;
    n -= static_cast<std::size_t>(r);
  }
}

}  // namespace crypto

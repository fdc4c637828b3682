// Comparison of numbers that wrap: 16-bit message and order numbers, and the
// 32-bit microsecond send times of the video datagrams. A raw `<` on these is
// wrong as soon as they wrap; every comparison goes through here.
#pragma once

#include <cstdint>

namespace serie {

// True when a comes after b: (a - b) read as a signed 16-bit number is
// positive. Exactly half the circle behind (32768) is not newer.
constexpr bool plusRecent(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

// a - b for two readings of a microsecond clock kept modulo 2^32, as a signed
// 32-bit difference: right as long as the two are less than about 35 minutes
// apart.
constexpr std::int32_t ecartMicros32(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

// The 32-bit form of a steady-clock time in microseconds, as the datagrams
// carry it.
constexpr std::uint32_t micros32(std::int64_t us) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us));
}

}  // namespace serie

namespace pointeur {
using serie::plusRecent;
}  // namespace pointeur

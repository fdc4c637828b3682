// Serial-number arithmetic (RFC 1982 style) for numbers that wrap: a is
// after b when (a - b), read as a signed number of the same width, is
// positive. Half the range apart is neither before nor after: a difference
// of exactly 2^(N-1) is not newer. Every wrap-around comparison goes through
// here, never through a raw `<`.
#pragma once

#include <cstdint>

namespace port {

constexpr bool apres16(std::uint16_t a, std::uint16_t b) {
  const std::uint16_t d = static_cast<std::uint16_t>(a - b);
  return d != 0 && d < 0x8000u;
}

constexpr bool apres32(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d != 0 && d < 0x80000000u;
}

// a - b for two readings of a microsecond clock kept modulo 2^32 (the send
// times of the video datagrams), as a signed 32-bit difference: right while
// the two are less than about 35 minutes apart.
constexpr std::int32_t ecartMicros32(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

// The 32-bit form of a steady-clock time in microseconds, as the datagrams
// carry it.
constexpr std::uint32_t micros32(std::int64_t us) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us));
}

}  // namespace port

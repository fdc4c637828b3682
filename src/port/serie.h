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

}  // namespace port

// Little-endian fields of the wire formats, read from bytes the caller has
// already bounds-checked.
#pragma once

#include <cstdint>

namespace port {

inline std::uint16_t lit16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t lit32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t lit64le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(lit32le(p)) | (static_cast<std::uint64_t>(lit32le(p + 4)) << 32);
}

}  // namespace port

/*
 * Checks a 64-bit read with b[0] lowest and b[7], 0xF7, highest.
 */
#include <gtest/gtest.h>

#include "port/octets_le.h"

namespace {

TEST(OctetsLe, Lecture64BitsPoidsFaibleDAbord) {
  const std::uint8_t b[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xF7};
  EXPECT_EQ(port::lit64le(b), 0xF716151413121110ull);
}

}  // namespace

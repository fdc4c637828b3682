/*
 * Pins the wraparound comparisons and differences on 16 and 32-bit counters, and the little-endian
 * 16 and 32-bit reads.
 */
#include "port/serie.h"

#include <gtest/gtest.h>

#include "port/octets_le.h"

namespace {

TEST(Serie, SixteenBits) {
  struct Cas {
    std::uint16_t a, b;
    bool apres;
  };
  // The first value comes after the second when (a - b) modulo 65536 lies in 1..32767: 0 after
  // 65535 gives 1. Exactly half the circle, 32768, is false both ways round.
  const Cas cas[] = {{1, 0, true},      {0, 65535, true},  {65535, 0, false}, {5, 5, false},
                     {32767, 0, true},  {32768, 0, false}, {0, 32768, false}, {0, 32769, true}};
  for (const auto& c : cas) EXPECT_EQ(port::apres16(c.a, c.b), c.apres) << c.a << " " << c.b;
}

TEST(Serie, ThirtyTwoBits) {
  EXPECT_TRUE(port::apres32(0, 0xFFFFFFFFu));
  EXPECT_FALSE(port::apres32(0x80000000u, 0));
  EXPECT_TRUE(port::apres32(0x7FFFFFFFu, 0));
  EXPECT_FALSE(port::apres32(7, 7));
  EXPECT_FALSE(port::apres32(3, 4));
}

TEST(Serie, MicrosecondTimesModuloTwoToThe32) {
  // A send time taken just before the 32-bit wrap and an arrival just after.
  const std::int64_t avant = (std::int64_t{1} << 32) - 1500;
  // Modulo 2^32 the two times become 4294965796 and 2500; their unsigned difference wraps to 4000.
  const std::int64_t apres = (std::int64_t{1} << 32) + 2500;
  EXPECT_EQ(port::micros32(apres), 2500u);
  EXPECT_EQ(port::ecartMicros32(port::micros32(apres), port::micros32(avant)), 4000);
  EXPECT_EQ(port::ecartMicros32(port::micros32(avant), port::micros32(apres)), -4000);
  EXPECT_TRUE(port::apres32(port::micros32(apres), port::micros32(avant)));
  // Far from the wrap the difference is the plain one.
  EXPECT_EQ(port::ecartMicros32(1000000, 250), 999750);
  // -5 wraps to 4294967291, still 10 before 5.
  EXPECT_EQ(port::ecartMicros32(port::micros32(5), port::micros32(-5)), 10);
}

TEST(OctetsLe, Fields) {
  const std::uint8_t b[] = {0x34, 0x12, 0xFF, 0xEE};
  EXPECT_EQ(port::lit16le(b), 0x1234);
  EXPECT_EQ(port::lit32le(b), 0xEEFF1234u);
}

}  // namespace

#include <gtest/gtest.h>

#include "port/serie.h"

namespace {

TEST(Serie, SixteenBitNumbersWrap) {
  struct Cas {
    std::uint16_t a, b;
    bool plusRecent;
  };
  const Cas cas[] = {
      {1, 0, true},         {0, 1, false},        {5, 5, false},
      {0, 65535, true},     {65535, 0, false},    {10, 65530, true},
      {32767, 0, true},     {32768, 0, false},    {0, 32768, false},
      {0, 32769, true},     {65535, 32768, true}, {32768, 65535, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(serie::plusRecent(c.a, c.b), c.plusRecent);
    EXPECT_EQ(pointeur::plusRecent(c.a, c.b), c.plusRecent);
  }
}

TEST(Serie, MicrosecondTimesModuloTwoToThe32) {
  // A send time taken just before the 32-bit wrap and an arrival just after.
  const std::int64_t avant = (std::int64_t{1} << 32) - 1500;
  const std::int64_t apres = (std::int64_t{1} << 32) + 2500;
  EXPECT_EQ(serie::micros32(apres), 2500u);
  EXPECT_EQ(serie::ecartMicros32(serie::micros32(apres), serie::micros32(avant)), 4000);
  EXPECT_EQ(serie::ecartMicros32(serie::micros32(avant), serie::micros32(apres)), -4000);
  // Far from the wrap the difference is the plain one.
  EXPECT_EQ(serie::ecartMicros32(1000000, 250), 999750);
  // Negative steady times (never expected) still map consistently.
  EXPECT_EQ(serie::ecartMicros32(serie::micros32(5), serie::micros32(-5)), 10);
}

}  // namespace

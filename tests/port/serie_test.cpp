#include "port/serie.h"

#include <gtest/gtest.h>

#include "port/octets_le.h"

namespace {

TEST(Serie, SixteenBits) {
  struct Cas {
    std::uint16_t a, b;
    bool apres;
  };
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

TEST(OctetsLe, Fields) {
  const std::uint8_t b[] = {0x34, 0x12, 0xFF, 0xEE};
  EXPECT_EQ(port::lit16le(b), 0x1234);
  EXPECT_EQ(port::lit32le(b), 0xEEFF1234u);
}

}  // namespace

/*
 * Checks the checksum against known values, then two properties: chaining over split input and
 * sensitivity to one-bit changes.
 */
#include "platform/base/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlap {
namespace {

TEST(Crc32cTest, KnownValues) {
  // Check values of CRC-32C (RFC 3720, B.4, and the usual "123456789").
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {[] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += static_cast<char>(i);
         return s;
       }(),
       0x46DD794Eu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Crc32c(c.data), c.crc);
  }
}

TEST(Crc32cTest, ExtendEqualsWholeAtEverySplit) {
  std::string data;
  // 37 is odd, so these 100 bytes all differ modulo 256.
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 37 + 11);
  const uint32_t whole = Crc32c(data);
  // Both ends are included, so an empty first piece and an empty second piece are covered too.
  for (size_t split = 0; split <= data.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(Crc32cExtend(Crc32c(data.substr(0, split)), data.substr(split)), whole);
  }
}

TEST(Crc32cTest, DetectsEverySingleBitFlip) {
  std::string data = "a record on flash storage";
  const uint32_t good = Crc32c(data);
  for (size_t i = 0; i < data.size() * 8; ++i) {
    std::string bad = data;
    // Bit i sits in byte i / 8 at position i % 8: i = 13 flips bit 5 of byte 1.
    bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
    EXPECT_NE(Crc32c(bad), good) << i;
  }
}

}  // namespace
}  // namespace vorlap

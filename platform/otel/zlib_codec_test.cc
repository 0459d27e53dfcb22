#include "platform/otel/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace vorlap {
namespace {

std::string Sample(size_t size, bool random) {
  std::string s(size, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < size; ++i) s[i] = random ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7);
  return s;
}

TEST(ZlibCodecTest, RoundTripsEveryFormatAndSize) {
  for (ZlibFormat format : {ZlibFormat::kZlib, ZlibFormat::kGzip, ZlibFormat::kDeflate}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{100'000}, size_t{3} << 20}) {
      for (bool random : {false, true}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(format) << " " << size << " " << random);
        const std::string data = Sample(size, random);
        Result<std::string> packed = ZlibCompress(data, format, 3);
        ASSERT_TRUE(packed.ok()) << packed.error().message();
        Result<uint64_t> counted = ZlibCompressedSize(data, format, 3);
        ASSERT_TRUE(counted.ok());
        EXPECT_EQ(*counted, packed->size());
        Result<std::string> back = ZlibDecompress(*packed, format, data.size());
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(*back == data);
        if (!random && size >= 1000) {
          EXPECT_LT(packed->size(), data.size() / 10);
        }
      }
    }
  }
}

TEST(ZlibCodecTest, ReadsWhatZlibItselfWroteAndTheFramingsItKnows) {
  const std::string data = Sample(50'000, false);
  // compress2's output (records buffered by earlier versions).
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string packed(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 3),
            Z_OK);
  packed.resize(size);
  Result<std::string> back = ZlibDecompress(packed, ZlibFormat::kZlib, data.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data);
  // gzip bytes where zlib is said: recognised from the header.
  Result<std::string> gzip = ZlibCompress(data, ZlibFormat::kGzip, kZlibDefaultLevel);
  ASSERT_TRUE(gzip.ok());
  EXPECT_EQ(static_cast<unsigned char>((*gzip)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gzip)[1]), 0x8b);
  back = ZlibDecompress(*gzip, ZlibFormat::kZlib, data.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data);
}

TEST(ZlibCodecTest, DamagedTruncatedOrOversizedInputIsAnError) {
  const std::string data = Sample(50'000, true);
  Result<std::string> packed = ZlibCompress(data, ZlibFormat::kZlib, 3);
  ASSERT_TRUE(packed.ok());
  std::string damaged = *packed;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  const struct {
    const char* name;
    std::string input;
    size_t max_size;
  } cases[] = {
      {"truncated", packed->substr(0, packed->size() - 10), data.size()},
      {"damaged", damaged, data.size()},
      {"larger than allowed", *packed, data.size() - 1},
      {"not compressed at all", "hello", 100},
      {"empty", "", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZlibDecompress(c.input, ZlibFormat::kZlib, c.max_size).ok());
  }
}

}  // namespace
}  // namespace vorlap

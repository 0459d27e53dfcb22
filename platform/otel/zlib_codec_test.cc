/*
 * Exercises the codec both against itself and against zlib called directly, so a mistake made
 * alike in packing and unpacking can still show. The codec tests send sample data through
 * ZlibCompress and ZlibDecompress, then feed in input that must be refused. The member tests read
 * what GzipMember and JoinGzipMembers produce with InflateGzip, a strict reader that does not go
 * through the codec. Sample supplies repeatable input to both groups, and the tests share no
 * state.
 */
#include "platform/otel/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>

namespace vorlap {
namespace {

// The fixed seed gives the same bytes on each run. Without `random` the text repeats "abcdefg"
// every 7 bytes, which deflate shrinks well; with it the bytes are close to incompressible.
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
        // The limit is exactly the original size, so this also shows that max_size is inclusive;
        // for size 0 the limit is 0 and decompression must still succeed.
        Result<std::string> back = ZlibDecompress(*packed, format, data.size());
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(*back == data);
        // Shorter inputs are left out because framing outweighs any saving: one byte comes out
        // longer than it went in.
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
  // compress2 takes the capacity in `size` and leaves the written length there. Without the cut,
  // the unused zero bytes up to compressBound would follow the stream.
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
  // XOR with a non-zero mask changes the byte whatever its value was, so the damage is certain.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  // Cutting 10 bytes removes the 4-byte Adler-32 and the last 6 bytes before it. The size case
  // allows 49,999 bytes for data of 50,000, one too few.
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

// What zlib's own inflate makes of a gzip stream (gzip framing only, so the
// header, CRC-32 and size are all checked); nullopt when it refuses it or
// finds more after the member.
std::optional<std::string> InflateGzip(std::string_view gzip) {
  z_stream zs{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes inflate accept the gzip wrapper
  // alone, so zlib or raw framing fails here.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  int rc = Z_OK;
  // Ends at the end of the stream or on any error. Truncated input cannot spin: once inflate can
  // make no progress it returns Z_BUF_ERROR, which is not Z_OK.
  while (rc == Z_OK) {
    char buffer[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round wrote; with 96
    // left, 4000 bytes are appended.
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  // Both parts matter: inflate stops after one member, so leftover input is the sign that a join
  // produced several members instead of one.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

TEST(GzipMemberTest, MembersAndTheirJoinsAreWholeGzipStreams) {
  // Pieces of several kinds: empty, tiny, repetitive, incompressible, one
  // larger than deflate's window; and levels from stored to the best.
  const std::vector<std::string> pieces = {
      "", "x", Sample(1000, false), Sample(70'000, true), "", Sample(300'000, false)};
  for (int level : {0, 1, 3, kZlibDefaultLevel, 9}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    std::vector<std::string> members;
    for (const std::string& p : pieces) {
      Result<std::string> m = GzipMember(p, level);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_TRUE(IsGzipMember(*m, p.size()));
      EXPECT_FALSE(IsGzipMember(*m, p.size() + 1)) << "the size is checked";
      EXPECT_EQ(InflateGzip(*m), std::optional<std::string>(p));
      // Moved only after the checks above, which still read the member.
      members.push_back(std::move(*m));
    }
    // The numbers index `pieces` and `members` alike: {2, 3} joins 1,000 and 70,000 bytes and must
    // read back as 71,000. A repeated index uses the same member twice.
    const struct {
      const char* name;
      std::vector<size_t> which;
    } joins[] = {{"none", {}},           {"one", {2}},           {"two", {2, 3}}, {"all", {0, 1, 2, 3, 4, 5}},
                 {"empty ones", {0, 4}}, {"repeated", {5, 5, 1}}};
    for (const auto& j : joins) {
      SCOPED_TRACE(j.name);
      // These views point into the strings in `members`, which must stay unchanged until the join
      // is done.
      std::vector<std::string_view> parts;
      std::string expected;
      for (size_t k : j.which) {
        parts.push_back(members[k]);
        expected += pieces[k];
      }
      const std::string joined = JoinGzipMembers(parts);
      EXPECT_TRUE(IsGzipMember(joined, expected.size()));
      EXPECT_EQ(InflateGzip(joined), std::optional<std::string>(expected));
      // Joined members join again.
      const std::string twice = JoinGzipMembers({joined, members[1]});
      EXPECT_EQ(InflateGzip(twice), std::optional<std::string>(expected + pieces[1]));
    }
  }
}

TEST(GzipMemberTest, OnlyItsOwnIntactMembersAreJoinable) {
  const std::string data = Sample(20'000, false);
  const std::string member = *GzipMember(data, 3);
  std::string bad_crc = member;
  // The last 8 bytes are the CRC-32 and then the size, 4 bytes each, so the sixth from the end
  // lies in the CRC and the size stays right.
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zlib framing (records of earlier versions)", *ZlibCompress(data, ZlibFormat::kZlib, 3)},
      {"gzip as zlib writes it", *ZlibCompress(data, ZlibFormat::kGzip, 3)},
      {"truncated", member.substr(0, member.size() - 1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsGzipMember(c.bytes, data.size()));
  }
  // A damaged CRC passes the shape check, and the reader refuses the join.
  ASSERT_TRUE(IsGzipMember(bad_crc, data.size()));
  // The join combines the stored CRCs without reading the data, so the wrong one carries into the
  // joined trailer and inflate's own check fails.
  EXPECT_EQ(InflateGzip(JoinGzipMembers({member, bad_crc})), std::nullopt);
  // Members are what the decompressor reads back, like any gzip.
  Result<std::string> back = ZlibDecompress(member, ZlibFormat::kZlib, data.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace vorlap

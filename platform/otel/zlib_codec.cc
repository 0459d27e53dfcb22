#include "platform/otel/zlib_codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

namespace vorlap {
namespace {

// zlib's windowBits for each framing (deflate side).
int WindowBits(ZlibFormat format) {
  switch (format) {
    case ZlibFormat::kGzip:
      return 15 + 16;
    case ZlibFormat::kDeflate:
      return -15;
    case ZlibFormat::kZlib:
      break;
  }
  return 15;
}

// avail_in and avail_out are 32 bits wide: larger strings go in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// Gives zlib the next piece of `rest` once it has used up the last one.
void FeedInput(z_stream& zs, std::string_view& rest) {
  if (zs.avail_in != 0 || rest.empty()) return;
  const size_t piece = std::min(rest.size(), kPiece);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  zs.avail_in = static_cast<uInt>(piece);
  rest.remove_prefix(piece);
}

// Runs deflate over `data` (`window_bits` as deflateInit2 takes them),
// handing each produced chunk to `out`, and ends the stream (Z_FINISH) or
// only flushes it to a byte boundary (Z_SYNC_FLUSH).
template <typename Sink>
Error Deflate(std::string_view data, int window_bits, int level, int last_flush, Sink&& out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error(fmt::format("zlib: cannot start compression at level {}", level));
  }
  unsigned char buffer[16384];
  std::string_view rest = data;
  int rc = Z_OK;
  bool flushed = false;
  do {
    FeedInput(zs, rest);
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    const int flush = rest.empty() ? last_flush : Z_NO_FLUSH;
    rc = deflate(&zs, flush);
    out(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
    // A sync flush is complete once it left room in the output.
    flushed = flush == Z_SYNC_FLUSH && rc == Z_OK && zs.avail_out != 0;
  } while (!flushed && (rc == Z_OK || rc == Z_BUF_ERROR));
  deflateEnd(&zs);
  if (rc != (last_flush == Z_FINISH ? Z_STREAM_END : Z_OK)) return Error(fmt::format("zlib compress: error {}", rc));
  return {};
}

// The joinable member's parts (GzipMember).
constexpr unsigned char kMemberHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
constexpr unsigned char kMemberEnd[6] = {0, 0, 0xff, 0xff, 0x03, 0x00};  // sync flush marker, final block
constexpr size_t kTrailer = 8;                                           // CRC-32 and size, little-endian

void AppendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t ReadLittleEndian32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

Result<std::string> ZlibCompress(std::string_view data, ZlibFormat format, int level) {
  std::string out;
  out.reserve(data.size() / 4 + 64);
  const auto keep = [&](const char* p, size_t n) { out.append(p, n); };
  if (Error err = Deflate(data, WindowBits(format), level, Z_FINISH, keep)) return err;
  out.shrink_to_fit();
  return out;
}

Result<uint64_t> ZlibCompressedSize(std::string_view data, ZlibFormat format, int level) {
  uint64_t total = 0;
  const auto count = [&](const char*, size_t n) { total += n; };
  if (Error err = Deflate(data, WindowBits(format), level, Z_FINISH, count)) return err;
  return total;
}

Result<std::string> ZlibDecompress(std::string_view data, ZlibFormat format, size_t max_size) {
  z_stream zs{};
  // 15 + 32: zlib or gzip framing, recognised from the header.
  if (inflateInit2(&zs, format == ZlibFormat::kDeflate ? -15 : 15 + 32) != Z_OK) {
    return Error("zlib: cannot start decompression");
  }
  std::string out;
  unsigned char buffer[16384];
  std::string_view rest = data;
  int rc = Z_OK;
  while (true) {
    FeedInput(zs, rest);
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - zs.avail_out;
    if (out.size() + produced > max_size) {
      inflateEnd(&zs);
      return Error(fmt::format("zlib uncompress: more than {} bytes", max_size));
    }
    out.append(reinterpret_cast<const char*>(buffer), produced);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) break;
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0 && rest.empty()) {
      rc = Z_DATA_ERROR;  // the input ended inside the stream
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error(fmt::format("zlib uncompress: error {}", rc));
  return out;
}

Result<std::string> GzipMember(std::string_view data, int level) {
  std::string out(reinterpret_cast<const char*>(kMemberHeader), sizeof kMemberHeader);
  out.reserve(data.size() / 4 + 64);
  // Raw deflate, flushed to a byte boundary; the final block is written here
  // rather than by deflate, so that it is the same two bytes at any level.
  if (Error err = Deflate(data, -15, level, Z_SYNC_FLUSH, [&](const char* p, size_t n) { out.append(p, n); })) {
    return err;
  }
  out.append(reinterpret_cast<const char*>(kMemberEnd) + 4, 2);
  AppendLittleEndian32(out,
                       static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
  AppendLittleEndian32(out, static_cast<uint32_t>(data.size()));
  out.shrink_to_fit();
  return out;
}

bool IsGzipMember(std::string_view data, uint64_t size) {
  if (data.size() < sizeof kMemberHeader + sizeof kMemberEnd + kTrailer) return false;
  if (data.substr(0, sizeof kMemberHeader) !=
      std::string_view(reinterpret_cast<const char*>(kMemberHeader), sizeof kMemberHeader)) {
    return false;
  }
  const std::string_view end = data.substr(data.size() - kTrailer - sizeof kMemberEnd, sizeof kMemberEnd);
  if (end != std::string_view(reinterpret_cast<const char*>(kMemberEnd), sizeof kMemberEnd)) return false;
  return ReadLittleEndian32(data.substr(data.size() - 4)) == static_cast<uint32_t>(size);
}

std::string JoinGzipMembers(const std::vector<std::string_view>& members) {
  size_t total = sizeof kMemberHeader + 2 + kTrailer;
  for (std::string_view m : members) total += m.size() - sizeof kMemberHeader - 2 - kTrailer;
  std::string out;
  out.reserve(total);
  out.append(reinterpret_cast<const char*>(kMemberHeader), sizeof kMemberHeader);
  uLong crc = crc32(0, nullptr, 0);
  uint32_t size = 0;
  for (std::string_view m : members) {
    // The body up to its final block: it ends on a byte boundary after the
    // sync flush, so the next body follows it as more blocks of one stream.
    out.append(m.substr(sizeof kMemberHeader, m.size() - sizeof kMemberHeader - 2 - kTrailer));
    const uint32_t len = ReadLittleEndian32(m.substr(m.size() - 4));
    crc = crc32_combine(crc, ReadLittleEndian32(m.substr(m.size() - kTrailer, 4)), static_cast<z_off_t>(len));
    size += len;  // mod 2^32, as gzip counts
  }
  if (members.empty()) {
    // The member of nothing: an empty stored block before the final one,
    // as GzipMember writes it.
    out.append("\0\0\0\xff\xff", 5);
  }
  out.append(reinterpret_cast<const char*>(kMemberEnd) + 4, 2);
  AppendLittleEndian32(out, static_cast<uint32_t>(crc));
  AppendLittleEndian32(out, size);
  return out;
}

}  // namespace vorlap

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

// Runs deflate over `data`, handing each produced chunk to `out`.
template <typename Sink>
Error Deflate(std::string_view data, ZlibFormat format, int level, Sink&& out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, WindowBits(format), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error(fmt::format("zlib: cannot start compression at level {}", level));
  }
  unsigned char buffer[16384];
  std::string_view rest = data;
  int rc = Z_OK;
  do {
    FeedInput(zs, rest);
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = deflate(&zs, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    out(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error(fmt::format("zlib compress: error {}", rc));
  return {};
}

}  // namespace

Result<std::string> ZlibCompress(std::string_view data, ZlibFormat format, int level) {
  std::string out;
  out.reserve(data.size() / 4 + 64);
  if (Error err = Deflate(data, format, level, [&](const char* p, size_t n) { out.append(p, n); })) return err;
  out.shrink_to_fit();
  return out;
}

Result<uint64_t> ZlibCompressedSize(std::string_view data, ZlibFormat format, int level) {
  uint64_t total = 0;
  if (Error err = Deflate(data, format, level, [&](const char*, size_t n) { total += n; })) return err;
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

}  // namespace vorlap

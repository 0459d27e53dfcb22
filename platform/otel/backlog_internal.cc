/*
 * Wraps record compression and decompression around the zlib codec, and words times, clock steps
 * and sizes for messages; the functions do not call one another.
 */
#include "platform/otel/backlog_internal.h"

#include <chrono>
#include <fmt/format.h>

#include "platform/base/duration.h"
#include "platform/base/time.h"
#include "platform/otel/zlib_codec.h"

namespace vorlap::otel::backlog_internal {

Result<std::string> Compress(std::string_view raw, int level) { return GzipMember(raw, level); }

Result<std::string> Decompress(std::string_view data, uint32_t raw_size) {
  // gzip members, or zlib framing (records written by earlier versions).
  Result<std::string> out = ZlibDecompress(data, ZlibFormat::kGzip, raw_size);
  // Data can decompress without an error and still give fewer bytes than `raw_size`, so the length
  // is compared too; a decompression error passes through as it is.
  if (out && out->size() != raw_size) {
    return Error(fmt::format("zlib uncompress: {} bytes where the record says {}", out->size(), raw_size));
  }
  return out;
}

std::string FormatUnixNano(uint64_t ns) {
  return FormatRFC3339(TimeFromUnixNanos(static_cast<int64_t>(ns)), TextZone::kUtc, SubSecond::kNone);
}

// A step for people: "+8760h0m0s", "-1h0m5s".
std::string FormatStep(int64_t ns) {
  // The sign is printed apart from the magnitude; zero gets '+'.
  return fmt::format("{}{}", ns < 0 ? '-' : '+', FormatDuration(std::chrono::nanoseconds(ns < 0 ? -ns : ns)));
}

// "256 MiB", "1.5 MiB", "1000 bytes".
std::string FormatBytes(uint64_t bytes) {
  // 1572864 is no whole multiple of 1048576, so it gives "1.5 MiB".
  if (bytes < (1u << 20)) return fmt::format("{} bytes", bytes);
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1u << 20));
}

}  // namespace vorlap::otel::backlog_internal

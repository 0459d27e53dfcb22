// The one home of zlib: compression and decompression of whole byte strings
// in zlib's three framings (zlib, gzip, raw deflate), and the compressed size
// of a string without keeping the output (what gzip on the wire would send).
//
// Stateless functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vorlap {

enum class ZlibFormat {
  kZlib,     // RFC 1950: zlib's own header and Adler-32 (compress2's)
  kGzip,     // RFC 1952: gzip's header and CRC-32 (HTTP's and gRPC's "gzip")
  kDeflate,  // RFC 1951: raw deflate, no framing
};

// zlib's default level (6), what gRPC and most HTTP servers use.
inline constexpr int kZlibDefaultLevel = -1;

// `data` compressed at `level` (0-9, or kZlibDefaultLevel) in `format`; the
// result holds no spare capacity. Inputs of any size (fed in pieces).
Result<std::string> ZlibCompress(std::string_view data, ZlibFormat format, int level);

// The size ZlibCompress would return, counted through a small buffer.
Result<uint64_t> ZlibCompressedSize(std::string_view data, ZlibFormat format, int level);

// `data` decompressed. kZlib and kGzip are both accepted for either (the
// framing is recognised); kDeflate only for raw deflate. Error when the data
// is damaged or would exceed `max_size` bytes.
Result<std::string> ZlibDecompress(std::string_view data, ZlibFormat format, size_t max_size);

}  // namespace vorlap

// The one home of zlib: compression and decompression of whole byte strings
// in zlib's three framings (zlib, gzip, raw deflate), the compressed size of
// a string without keeping the output, and joinable gzip members: strings
// compressed one by one that are joined into one gzip stream of their
// concatenation without compressing again.
//
// Stateless functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Joinable gzip members (RFC 1952). GzipMember writes one: a fixed 10-byte
// header (no name, no time, OS "unknown", 255), the deflate body ended by a
// sync flush (so it stops on a byte boundary with an empty stored block)
// and then an empty final block (the two bytes 03 00), the CRC-32 and the
// size. Any gzip reader decompresses it. JoinGzipMembers makes one member of
// several: the header, each body without its final block, one final block,
// the CRCs combined and the sizes added; nothing is compressed again.
Result<std::string> GzipMember(std::string_view data, int level);
// Whether `data` is a member GzipMember wrote (header, flush marker, final
// block) holding `size` bytes (mod 2^32, as gzip counts).
bool IsGzipMember(std::string_view data, uint64_t size);
// One member holding the members' data in order; each must pass
// IsGzipMember. No members: the member of nothing.
std::string JoinGzipMembers(const std::vector<std::string_view>& members);

}  // namespace vorlap

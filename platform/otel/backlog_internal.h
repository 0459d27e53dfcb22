// Helpers the backlog's files share (backlog.cc, backlog_caps.cc): limits
// of its warnings, compression of records, texts for people.
//
// Stateless; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vorlap::otel::backlog_internal {

inline constexpr auto kWarningInterval = std::chrono::minutes(1);
// A step of the wall clock against the boot clock smaller than this is
// drift or its correction, not a step.
inline constexpr int64_t kStepThreshold = 1'000'000'000;

// A record's bytes compressed (a joinable gzip member: GzipMember) and read
// back, gzip or zlib framing (`raw_size` is what its meta says it holds).
Result<std::string> Compress(std::string_view raw, int level);
Result<std::string> Decompress(std::string_view data, uint32_t raw_size);

// "2023-11-14T22:13:20Z".
std::string FormatUnixNano(uint64_t ns);
// A step for people: "+8760h0m0s", "-1h0m5s".
std::string FormatStep(int64_t ns);
// "256 MiB", "1.5 MiB", "1000 bytes".
std::string FormatBytes(uint64_t bytes);

}  // namespace vorlap::otel::backlog_internal

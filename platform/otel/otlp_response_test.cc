/*
 * Checks both decoders against wire bytes. Export responses come whole from the generated classes;
 * the status and its RetryInfo are put together by hand around generated Any and Duration
 * messages. Absent and malformed input both expect nullopt, so a row's name tells which of the two
 * it covers.
 */
#include "platform/otel/otlp_response.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace vorlap::otel {
namespace {

namespace collector_pb = opentelemetry::proto::collector::metrics::v1;
using std::chrono::nanoseconds;

// A field of an unknown number (99, varint), which a reader must skip.
const std::string kUnknownField = "\x98\x06\x2a";

// The tag is one byte, which limits `number` to 15. Field 3 gives (3 << 3) | 2 = 0x1a, where 2 is
// the length-delimited wire type.
std::string LenField(int number, const std::string& body) {
  std::string out(1, static_cast<char>((number << 3) | 2));
  out.push_back(static_cast<char>(body.size()));  // bodies here stay below 128 bytes
  return out + body;
}

// Calling mutable_partial_success() makes the message present even when both its fields hold
// defaults, so "empty" must decode to a zero value while "none" gives nullopt. "truncated" keeps 6
// of 16 bytes: the outer length says 14 but 4 follow, and the count already read is dropped.
TEST(OtlpResponseTest, PartialSuccessAsTheGeneratedClassesWriteIt) {
  const auto response = [](std::optional<std::pair<int64_t, std::string>> ps) {
    collector_pb::ExportMetricsServiceResponse r;
    if (ps) {
      r.mutable_partial_success()->set_rejected_data_points(ps->first);
      r.mutable_partial_success()->set_error_message(ps->second);
    }
    return r.SerializeAsString();
  };
  const struct {
    std::string name;
    std::string bytes;
    std::optional<std::pair<int64_t, std::string>> want;
  } cases[] = {
      {"none", response(std::nullopt), std::nullopt},
      {"empty", response(std::pair<int64_t, std::string>{0, ""}), std::pair<int64_t, std::string>{0, ""}},
      {"rejected", response(std::pair<int64_t, std::string>{5, "bad points"}),
       std::pair<int64_t, std::string>{5, "bad points"}},
      {"negative", response(std::pair<int64_t, std::string>{-1, ""}), std::pair<int64_t, std::string>{-1, ""}},
      {"unknown fields skipped",
       kUnknownField + response(std::pair<int64_t, std::string>{3, "x"}) + kUnknownField,
       std::pair<int64_t, std::string>{3, "x"}},
      {"truncated", response(std::pair<int64_t, std::string>{5, "bad points"}).substr(0, 6), std::nullopt},
      {"garbage", "\xff\xff\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PartialSuccess> got = DecodePartialSuccess(c.bytes);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, and the lines below dereference both.
    if (!got) continue;
    EXPECT_EQ(got->rejected_data_points, c.want->first);
    EXPECT_EQ(got->error_message, c.want->second);
  }
}

// google.rpc.Status { code = 1; message = 2; details = 3 } around `details`.
std::string Status(const std::vector<google::protobuf::Any>& details) {
  std::string out = "\x08\x08" + LenField(2, "slow down");
  for (const auto& d : details) out += LenField(3, d.SerializeAsString());
  return out;
}

google::protobuf::Any RetryInfo(int64_t seconds, int32_t nanos) {
  google::protobuf::Duration d;
  d.set_seconds(seconds);
  d.set_nanos(nanos);
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.rpc.RetryInfo");
  // The unknown field comes first, so the decoder must skip it inside RetryInfo to reach the
  // delay.
  any.set_value(kUnknownField + LenField(1, d.SerializeAsString()));  // RetryInfo { retry_delay = 1 }
  return any;
}

google::protobuf::Any Other() {
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.rpc.DebugInfo");
  // Field 1 with the one-byte body "x", the same shape as a retry_delay: the type URL alone keeps
  // it from being read as one.
  any.set_value("\x0a\x01x");
  return any;
}

// The delay adds both parts: 1 s and 500,000,000 ns make 1,500,000,000 ns. In "truncated" the code
// and message take 13 bytes, so the cut at 20 falls inside the detail.
TEST(OtlpResponseTest, RetryDelayFromStatusDetails) {
  const struct {
    std::string name;
    std::string bytes;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"no details", Status({}), std::nullopt},
      {"other detail only", Status({Other()}), std::nullopt},
      {"retry info after another detail", Status({Other(), RetryInfo(1, 500'000'000)}), nanoseconds(1'500'000'000)},
      {"the first retry info counts", Status({RetryInfo(0, 15'000'000), RetryInfo(9, 0)}), nanoseconds(15'000'000)},
      {"negative is zero", Status({RetryInfo(-3, 0)}), nanoseconds(0)},
      {"truncated", Status({RetryInfo(2, 0)}).substr(0, 20), std::nullopt},
      {"garbage", "\x1a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeRetryDelay(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace vorlap::otel

#include "platform/otel/otlp_response.h"

#include <algorithm>

#include "platform/otel/proto_wire.h"

namespace vorlap::otel {
namespace {

constexpr uint32_t kVarint = wire::kVarint;
constexpr uint32_t kLengthDelimited = wire::kLen;

// One field of a message: its number and wire type, and its value (a varint
// or fixed-width number in `number_value`, the bytes of a length-delimited
// one in `bytes`).
struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t number_value = 0;
  std::string_view bytes;
};

// Walks the fields of one message in wire order.
class FieldReader {
 public:
  explicit FieldReader(std::string_view message) : reader_(message) {}

  // The next field into `field`; false at the end or at malformed input
  // (then `malformed()` tells which).
  bool Next(Field& field) {
    if (malformed_ || reader_.done()) return false;
    wire::Field f;
    // Groups (wire types 3 and 4) are not used by these messages.
    if (!reader_.Next(&f) || f.number == 0 || f.number > 0x1FFFFFFF) {
      malformed_ = true;
      return false;
    }
    field.number = f.number;
    field.wire_type = f.type;
    field.bytes = f.type == wire::kLen ? f.payload() : std::string_view();
    field.number_value = f.type == wire::kLen ? 0 : f.number_value();
    return true;
  }

  bool malformed() const { return malformed_; }

 private:
  wire::Reader reader_;
  bool malformed_ = false;
};

// Merges google.protobuf.Duration { seconds = 1; nanos = 2 } into
// `seconds` and `nanos` (the last occurrence of a field wins, as in protobuf);
// false when malformed.
bool MergeDuration(std::string_view message, int64_t& seconds, int32_t& nanos) {
  FieldReader reader(message);
  Field f;
  while (reader.Next(f)) {
    if (f.wire_type != kVarint) continue;
    if (f.number == 1) seconds = static_cast<int64_t>(f.number_value);
    if (f.number == 2) nanos = static_cast<int32_t>(f.number_value);
  }
  return !reader.malformed();
}

}  // namespace

std::optional<PartialSuccess> DecodePartialSuccess(std::string_view response) {
  // ExportMetricsServiceResponse { partial_success = 1 }; several occurrences
  // of a message field merge into one.
  FieldReader reader(response);
  Field f;
  std::optional<PartialSuccess> out;
  while (reader.Next(f)) {
    if (f.number != 1 || f.wire_type != kLengthDelimited) continue;
    if (!out) out.emplace();
    // ExportMetricsPartialSuccess { rejected_data_points = 1; error_message = 2 }
    FieldReader inner(f.bytes);
    Field g;
    while (inner.Next(g)) {
      if (g.number == 1 && g.wire_type == kVarint) out->rejected_data_points = static_cast<int64_t>(g.number_value);
      if (g.number == 2 && g.wire_type == kLengthDelimited) out->error_message.assign(g.bytes);
    }
    if (inner.malformed()) return std::nullopt;
  }
  if (reader.malformed()) return std::nullopt;
  return out;
}

std::optional<std::chrono::nanoseconds> DecodeRetryDelay(std::string_view status_details) {
  // google.rpc.Status { details = 3 (repeated google.protobuf.Any) };
  // Any { type_url = 1; value = 2 }; google.rpc.RetryInfo { retry_delay = 1 }.
  FieldReader status(status_details);
  Field detail;
  while (status.Next(detail)) {
    if (detail.number != 3 || detail.wire_type != kLengthDelimited) continue;
    FieldReader any(detail.bytes);
    Field f;
    std::string_view type_url;
    std::string_view value;
    while (any.Next(f)) {
      if (f.wire_type != kLengthDelimited) continue;
      if (f.number == 1) type_url = f.bytes;
      if (f.number == 2) value = f.bytes;
    }
    if (any.malformed()) return std::nullopt;
    if (!type_url.ends_with("/google.rpc.RetryInfo")) continue;
    FieldReader info(value);
    int64_t seconds = 0;
    int32_t nanos = 0;
    while (info.Next(f)) {
      if (f.number != 1 || f.wire_type != kLengthDelimited) continue;
      if (!MergeDuration(f.bytes, seconds, nanos)) return std::nullopt;
    }
    if (info.malformed()) return std::nullopt;
    // Bounded so that the conversion to nanoseconds cannot overflow (a
    // Duration is at most about 10,000 years anyway, far beyond any use).
    constexpr int64_t kMaxSeconds = 9'000'000'000;
    seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
    const std::chrono::nanoseconds delay = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
    return std::max(delay, std::chrono::nanoseconds::zero());
  }
  return std::nullopt;
}

}  // namespace vorlap::otel

#include "platform/otel/otlp_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"

namespace vorlap::otel {
namespace {

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLen = 2;

constexpr uint32_t Tag(uint32_t field, uint32_t wire_type) { return (field << 3) | wire_type; }

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Field numbers below 16 have one-byte tags, and every field here does.
size_t LenFieldSize(size_t body) { return 1 + VarintSize(body) + body; }
// A proto3 string field: left out when empty.
size_t StringFieldSize(std::string_view s) {
  const size_t n = ValidUtf8Size(s);
  return n == 0 ? 0 : LenFieldSize(n);
}

// KeyValue { key = 1; AnyValue value = 2 { string_value = 1 } }; the oneof
// string is written even when empty, as it marks which value is set.
size_t KeyValueSize(const Attribute& a) {
  return StringFieldSize(a.key) + LenFieldSize(LenFieldSize(ValidUtf8Size(a.value)));
}

size_t AttributesSize(const AttributeSet& attrs) {
  size_t n = 0;
  for (size_t i = 0; i < attrs.size(); ++i) n += LenFieldSize(KeyValueSize(attrs[i]));
  return n;
}

// NumberDataPoint { start_time_unix_nano = 2; time_unix_nano = 3;
// as_double = 4 | as_int = 6; attributes = 7 }.
size_t PointSize(const MetricHeader& m, const PointView& p) {
  return (m.start_time_unix_nano ? 9 : 0) + (m.time_unix_nano ? 9 : 0) + 9 + AttributesSize(*p.attributes);
}

// A counter's Sum carries, after its points, aggregation_temporality = 2
// (CUMULATIVE) and is_monotonic = 3 (true): two bytes each.
constexpr size_t kSumTrailerSize = 4;
constexpr uint64_t kTemporalityCumulative = 2;

// Metric.gauge = 5 or Metric.sum = 7, by kind.
uint32_t DataField(const MetricHeader& m) { return m.kind == InstrumentKind::kCounter ? 7 : 5; }
size_t DataBodySize(const MetricHeader& m, size_t points) {
  return points + (m.kind == InstrumentKind::kCounter ? kSumTrailerSize : 0);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Fixed64(uint32_t field, uint64_t v) {
    out_.push_back(static_cast<char>(Tag(field, kFixed64)));
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(b, 8);
  }
  void VarintField(uint32_t field, uint64_t v) {
    out_.push_back(static_cast<char>(Tag(field, kVarint)));
    Varint(v);
  }
  void LenHeader(uint32_t field, size_t body) {
    out_.push_back(static_cast<char>(Tag(field, kLen)));
    Varint(body);
  }
  void String(uint32_t field, std::string_view s, bool always = false) {
    const size_t n = ValidUtf8Size(s);
    if (n == 0 && !always) return;
    LenHeader(field, n);
    Text(s, n);
  }
  void Attributes(uint32_t field, const AttributeSet& attrs) {
    for (size_t i = 0; i < attrs.size(); ++i) {
      const Attribute a = attrs[i];
      const size_t key = ValidUtf8Size(a.key);
      const size_t value = ValidUtf8Size(a.value);
      const size_t any_value = LenFieldSize(value);
      LenHeader(field, (key == 0 ? 0 : LenFieldSize(key)) + LenFieldSize(any_value));
      if (key != 0) {
        LenHeader(1, key);
        Text(a.key, key);
      }
      LenHeader(2, any_value);
      LenHeader(1, value);
      Text(a.value, value);
    }
  }

 private:
  // `s`, whose valid UTF-8 size is `n`.
  void Text(std::string_view s, size_t n) {
    if (n == s.size()) {
      out_.append(s);  // valid (a replacement always grows the text)
    } else {
      AppendValidUtf8(out_, s);
    }
  }

  std::string& out_;
};

// Sizes of the parts of a message that do not depend on how a collection is
// split into requests.
size_t ScopeHeaderSize(const InstrumentationScope& scope) {
  return LenFieldSize(StringFieldSize(scope.name) + StringFieldSize(scope.version)) +
         StringFieldSize(scope.schema_url);
}
size_t MetricHeaderSize(const MetricHeader& m) {
  return StringFieldSize(m.name) + StringFieldSize(m.description) + StringFieldSize(m.unit);
}

// A length prefix's tag and length: at most 1 + 5 bytes for messages below
// 4 GiB. Used to bound a request's size before its exact lengths are known.
constexpr size_t kMaxFraming = 6;

}  // namespace

RequestEncoder::RequestEncoder(const Resource& resource, size_t max_bytes, RequestSink each)
    : resource_(resource),
      max_bytes_(max_bytes),
      each_(std::move(each)),
      resource_size_(AttributesSize(resource.attributes)),
      base_(kMaxFraming + LenFieldSize(resource_size_) + StringFieldSize(resource.schema_url)),
      bytes_(base_) {}

RequestEncoder::~RequestEncoder() = default;

void RequestEncoder::BeginScope(const InstrumentationScope& scope) { scope_ = &scope; }

void RequestEncoder::CountScope() {
  // Counted once per request, written with its first metric (or by
  // AddScopeOnly).
  if (scope_counted_ == scope_) return;
  bytes_ += kMaxFraming + ScopeHeaderSize(*scope_);
  scope_counted_ = scope_;
}

RequestEncoder::ScopePart& RequestEncoder::Part() {
  if (parts_.empty() || parts_.back().scope != scope_) parts_.push_back(ScopePart{scope_, body_.size(), body_.size()});
  return parts_.back();
}

void RequestEncoder::AddScopeOnly() {
  CountScope();
  Part();
}

void RequestEncoder::CountMetric(const MetricHeader& m) {
  CountScope();
  bytes_ += kMaxFraming + MetricHeaderSize(m) + kMaxFraming + DataBodySize(m, 0);
}

void RequestEncoder::AddMetric(const MetricHeader& m, std::span<const PointView> points) {
  // Every point's encoded size, once.
  sizes_.clear();
  for (const PointView& p : points) sizes_.push_back(PointSize(m, p));
  CountMetric(m);
  size_t begin = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const size_t point = LenFieldSize(sizes_[k]);
    if (points_ > 0 && bytes_ + point > max_bytes_) {
      // Close the request without the new point; the metric (and its scope)
      // appear in it only if some of its points went in.
      if (k > begin) WriteMetric(m, points, begin, k);
      Flush();
      CountMetric(m);
      begin = k;
    }
    bytes_ += point;
    ++points_;
  }
  WriteMetric(m, points, begin, points.size());
}

void RequestEncoder::WriteMetric(const MetricHeader& m, std::span<const PointView> points, size_t begin,
                                 size_t end) {
  size_t gauge = 0;
  for (size_t k = begin; k < end; ++k) gauge += LenFieldSize(sizes_[k]);
  const size_t data = DataBodySize(m, gauge);
  ScopePart& part = Part();
  Writer w(body_);
  w.LenHeader(2, MetricHeaderSize(m) + LenFieldSize(data));  // ScopeMetrics.metrics
  w.String(1, m.name);
  w.String(2, m.description);
  w.String(3, m.unit);
  w.LenHeader(DataField(m), data);  // Metric.gauge or Metric.sum
  for (size_t k = begin; k < end; ++k) {
    const PointView& p = points[k];
    w.LenHeader(1, sizes_[k]);  // Gauge.data_points, Sum.data_points
    if (m.start_time_unix_nano) w.Fixed64(2, m.start_time_unix_nano);
    if (m.time_unix_nano) w.Fixed64(3, m.time_unix_nano);
    w.Fixed64(m.value_type == ValueType::kDouble ? 4 : 6, p.bits);
    w.Attributes(7, *p.attributes);
  }
  if (m.kind == InstrumentKind::kCounter) {
    w.VarintField(2, kTemporalityCumulative);  // Sum.aggregation_temporality
    w.VarintField(3, 1);                       // Sum.is_monotonic
  }
  part.end = body_.size();
  time_unix_nano_ = std::max(time_unix_nano_, m.time_unix_nano);
}

void RequestEncoder::Flush() {
  // Exact sizes first: every length prefix is known before its body.
  std::string& out = ready_.emplace_back().bytes;
  size_t rm_size = LenFieldSize(resource_size_) + StringFieldSize(resource_.schema_url);
  for (const ScopePart& part : parts_) rm_size += LenFieldSize(ScopeHeaderSize(*part.scope) + (part.end - part.begin));
  out.reserve(LenFieldSize(rm_size));
  Writer w(out);
  w.LenHeader(1, rm_size);         // ExportMetricsServiceRequest.resource_metrics
  w.LenHeader(1, resource_size_);  // ResourceMetrics.resource
  w.Attributes(1, resource_.attributes);
  for (const ScopePart& part : parts_) {
    const InstrumentationScope& scope = *part.scope;
    w.LenHeader(2, ScopeHeaderSize(scope) + (part.end - part.begin));  // ResourceMetrics.scope_metrics
    w.LenHeader(1, StringFieldSize(scope.name) + StringFieldSize(scope.version));
    w.String(1, scope.name);
    w.String(2, scope.version);
    out.append(body_, part.begin, part.end - part.begin);
    w.String(3, scope.schema_url);  // a scope's schema URL ends its message
  }
  w.String(3, resource_.schema_url);
  ready_.back().points = points_;
  ready_.back().time_unix_nano = time_unix_nano_;
  ++requests_;
  parts_.clear();
  body_.clear();
  bytes_ = base_;
  points_ = 0;
  time_unix_nano_ = 0;
  scope_counted_ = nullptr;
}

void RequestEncoder::Deliver() {
  while (!ready_.empty()) {
    EncodedRequest request = std::move(ready_.front());
    ready_.pop_front();
    each_(request);
  }
}

void RequestEncoder::Finish() {
  if (!parts_.empty() || requests_ == 0) Flush();
  Deliver();
}

void EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes, const RequestSink& each) {
  RequestEncoder encoder(metrics.resource, max_bytes, each);
  std::vector<PointView> points;
  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    encoder.BeginScope(sm.scope);
    if (sm.metrics.empty()) encoder.AddScopeOnly();
    for (const MetricData& m : sm.metrics) {
      points.clear();
      for (const NumberPoint& p : m.points) {
        points.push_back(PointView{&p.attributes, m.value_type == ValueType::kDouble
                                                      ? std::bit_cast<uint64_t>(p.as_double)
                                                      : static_cast<uint64_t>(p.as_int)});
      }
      encoder.AddMetric(MetricHeader{m.name, m.description, m.unit, m.kind, m.value_type, m.start_time_unix_nano,
                                     m.time_unix_nano},
                        points);
      encoder.Deliver();
    }
  }
  encoder.Finish();
}

std::vector<EncodedRequest> EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes) {
  std::vector<EncodedRequest> requests;
  EncodeExportRequests(metrics, max_bytes, [&](EncodedRequest& r) { requests.push_back(std::move(r)); });
  return requests;
}

void EncodeExportRequest(const ResourceMetrics& metrics, std::string* out) {
  EncodeExportRequests(metrics, static_cast<size_t>(-1), [&](EncodedRequest& r) { *out = std::move(r.bytes); });
}

}  // namespace vorlap::otel

namespace vorlap::otel {
namespace {

// A cursor over protobuf wire bytes, for the time shift below.
struct WireReader {
  char* p;
  char* end;

  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      const auto b = static_cast<uint8_t>(*p++);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Reads one field's key; for a length-delimited field, `body` and `body_end`
  // bound its bytes; `fixed` points at a fixed64 field's bytes. Skips the rest.
  bool Next(uint32_t* field, uint32_t* wire_type, char** body, char** body_end) {
    uint64_t key = 0;
    if (!Varint(&key)) return false;
    *field = static_cast<uint32_t>(key >> 3);
    *wire_type = static_cast<uint32_t>(key & 7);
    *body = p;
    switch (*wire_type) {
      case 0: {
        uint64_t ignored = 0;
        if (!Varint(&ignored)) return false;
        break;
      }
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 2: {
        uint64_t len = 0;
        if (!Varint(&len) || len > static_cast<uint64_t>(end - p)) return false;
        *body = p;
        p += len;
        break;
      }
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      default:
        return false;
    }
    *body_end = p;
    return true;
  }
};

uint64_t LoadFixed64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void StoreFixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t Shifted(uint64_t t, int64_t delta) {
  if (delta < 0 && t < static_cast<uint64_t>(-delta)) return 0;
  return t + static_cast<uint64_t>(delta);
}

// The path to a number data point: request.resource_metrics (1) ->
// scope_metrics (2) -> metrics (2) -> gauge (5) | sum (7) -> data_points (1).
bool ShiftLevel(char* begin, char* end, int depth, int64_t delta) {
  WireReader r{begin, end};
  while (r.p != r.end) {
    uint32_t field = 0, type = 0;
    char* body = nullptr;
    char* body_end = nullptr;
    if (!r.Next(&field, &type, &body, &body_end)) return false;
    if (type != 2) continue;
    const bool descend = (depth == 0 && field == 1) || (depth == 1 && field == 2) || (depth == 2 && field == 2) ||
                         (depth == 3 && (field == 5 || field == 7)) || (depth == 4 && field == 1);
    if (!descend) continue;
    if (depth == 4) {
      // A data point: shift its two times in place.
      WireReader point{body, body_end};
      char* start = nullptr;
      char* time = nullptr;
      while (point.p != point.end) {
        uint32_t f = 0, t = 0;
        char* b = nullptr;
        char* be = nullptr;
        if (!point.Next(&f, &t, &b, &be)) return false;
        if (t == 1 && f == 2) start = b;
        if (t == 1 && f == 3) time = b;
      }
      if (time != nullptr) {
        const uint64_t new_time = Shifted(LoadFixed64(time), delta);
        StoreFixed64(time, new_time);
        if (start != nullptr) StoreFixed64(start, std::min(Shifted(LoadFixed64(start), delta), new_time));
      }
      continue;
    }
    if (!ShiftLevel(body, body_end, depth + 1, delta)) return false;
  }
  return true;
}

}  // namespace

bool ShiftPointTimes(std::string& request, int64_t delta_ns) {
  if (delta_ns == 0 || request.empty()) return true;
  return ShiftLevel(request.data(), request.data() + request.size(), 0, delta_ns);
}

}  // namespace vorlap::otel

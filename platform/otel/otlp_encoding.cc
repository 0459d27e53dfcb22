#include "platform/otel/otlp_encoding.h"

#include <algorithm>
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
size_t PointSize(const MetricData& m, const NumberPoint& p) {
  return (m.start_time_unix_nano ? 9 : 0) + (m.time_unix_nano ? 9 : 0) + 9 + AttributesSize(p.attributes);
}

// A counter's Sum carries, after its points, aggregation_temporality = 2
// (CUMULATIVE) and is_monotonic = 3 (true): two bytes each.
constexpr size_t kSumTrailerSize = 4;
constexpr uint64_t kTemporalityCumulative = 2;

// Metric.gauge = 5 or Metric.sum = 7, by kind.
uint32_t DataField(const MetricData& m) { return m.kind == InstrumentKind::kCounter ? 7 : 5; }
size_t DataBodySize(const MetricData& m, size_t points) {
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
    if (n == s.size()) {
      out_.append(s);  // valid (a replacement always grows the text)
    } else {
      AppendValidUtf8(out_, s);
    }
  }
  void Attributes(uint32_t field, const AttributeSet& attrs) {
    for (size_t i = 0; i < attrs.size(); ++i) {
      const Attribute a = attrs[i];
      LenHeader(field, KeyValueSize(a));
      String(1, a.key);
      LenHeader(2, LenFieldSize(ValidUtf8Size(a.value)));
      String(1, a.value, /*always=*/true);
    }
  }

 private:
  std::string& out_;
};

// Sizes of the parts of a message that do not depend on how a collection is
// split into requests.
size_t ScopeHeaderSize(const ScopeMetrics& sm) {
  return LenFieldSize(StringFieldSize(sm.scope.name) + StringFieldSize(sm.scope.version)) +
         StringFieldSize(sm.scope.schema_url);
}
size_t MetricHeaderSize(const MetricData& m) {
  return StringFieldSize(m.name) + StringFieldSize(m.description) + StringFieldSize(m.unit);
}

// A length prefix's tag and length: at most 1 + 5 bytes for messages below
// 4 GiB. Used to bound a request's size before its exact lengths are known.
constexpr size_t kMaxFraming = 6;

// A run of one metric's points that goes into one request. A scope without
// metrics is a slice with `metric` == kNoMetric.
constexpr size_t kNoMetric = static_cast<size_t>(-1);
struct Slice {
  size_t scope;
  size_t metric;
  size_t begin, end;  // points [begin, end) of the metric
  size_t first_size;  // index in the size table of point `begin`
};

// Writes the request made of `slices` (in collection order) into `out`.
void WriteRequest(const ResourceMetrics& metrics, const std::vector<Slice>& slices,
                  const std::vector<size_t>& point_sizes, std::string* out) {
  // Exact sizes first (every length prefix is known before its body is
  // written), per slice and per run of slices of one scope.
  std::vector<size_t> gauge_sizes(slices.size(), 0);
  std::vector<size_t> scope_sizes;
  const size_t resource_size = AttributesSize(metrics.resource.attributes);
  size_t rm_size = LenFieldSize(resource_size) + StringFieldSize(metrics.resource.schema_url);
  for (size_t i = 0; i < slices.size(); ++i) {
    const Slice& sl = slices[i];
    const ScopeMetrics& sm = metrics.scope_metrics[sl.scope];
    if (i == 0 || slices[i - 1].scope != sl.scope) scope_sizes.push_back(ScopeHeaderSize(sm));
    if (sl.metric == kNoMetric) continue;
    const MetricData& m = sm.metrics[sl.metric];
    size_t gauge = 0;
    for (size_t k = 0; k < sl.end - sl.begin; ++k) gauge += LenFieldSize(point_sizes[sl.first_size + k]);
    gauge_sizes[i] = gauge;
    scope_sizes.back() += LenFieldSize(MetricHeaderSize(m) + LenFieldSize(DataBodySize(m, gauge)));
  }
  for (size_t size : scope_sizes) rm_size += LenFieldSize(size);

  out->clear();
  out->reserve(LenFieldSize(rm_size));
  Writer w(*out);
  w.LenHeader(1, rm_size);        // ExportMetricsServiceRequest.resource_metrics
  w.LenHeader(1, resource_size);  // ResourceMetrics.resource
  w.Attributes(1, metrics.resource.attributes);
  size_t scope_index = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    const Slice& sl = slices[i];
    const ScopeMetrics& sm = metrics.scope_metrics[sl.scope];
    if (i == 0 || slices[i - 1].scope != sl.scope) {
      w.LenHeader(2, scope_sizes[scope_index++]);  // ResourceMetrics.scope_metrics
      w.LenHeader(1, StringFieldSize(sm.scope.name) + StringFieldSize(sm.scope.version));
      w.String(1, sm.scope.name);
      w.String(2, sm.scope.version);
    }
    if (sl.metric != kNoMetric) {
      const MetricData& m = sm.metrics[sl.metric];
      const size_t data = DataBodySize(m, gauge_sizes[i]);
      w.LenHeader(2, MetricHeaderSize(m) + LenFieldSize(data));  // ScopeMetrics.metrics
      w.String(1, m.name);
      w.String(2, m.description);
      w.String(3, m.unit);
      w.LenHeader(DataField(m), data);  // Metric.gauge or Metric.sum
      for (size_t k = sl.begin; k < sl.end; ++k) {
        const NumberPoint& p = m.points[k];
        w.LenHeader(1, point_sizes[sl.first_size + (k - sl.begin)]);  // Gauge.data_points, Sum.data_points
        if (m.start_time_unix_nano) w.Fixed64(2, m.start_time_unix_nano);
        if (m.time_unix_nano) w.Fixed64(3, m.time_unix_nano);
        if (m.value_type == ValueType::kDouble) {
          uint64_t bits;
          std::memcpy(&bits, &p.as_double, sizeof bits);
          w.Fixed64(4, bits);
        } else {
          w.Fixed64(6, static_cast<uint64_t>(p.as_int));
        }
        w.Attributes(7, p.attributes);
      }
      if (m.kind == InstrumentKind::kCounter) {
        w.VarintField(2, kTemporalityCumulative);  // Sum.aggregation_temporality
        w.VarintField(3, 1);                       // Sum.is_monotonic
      }
    }
    // A scope's schema URL ends its message.
    if (i + 1 == slices.size() || slices[i + 1].scope != sl.scope) w.String(3, sm.scope.schema_url);
  }
  w.String(3, metrics.resource.schema_url);
}

}  // namespace

void EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes,
                          const std::function<void(EncodedRequest&)>& each) {
  // Every point's encoded size, once.
  std::vector<size_t> point_sizes;
  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    for (const MetricData& m : sm.metrics) {
      for (const NumberPoint& p : m.points) point_sizes.push_back(PointSize(m, p));
    }
  }

  // Slices into requests: a request's size is bounded from above as points
  // are added (its exact lengths are only known once it is complete), and a
  // request is closed before a point would take it over `max_bytes`.
  const size_t base = kMaxFraming + LenFieldSize(AttributesSize(metrics.resource.attributes)) +
                      StringFieldSize(metrics.resource.schema_url);
  EncodedRequest request;
  size_t requests = 0;
  std::vector<Slice> slices;
  size_t bytes = base;
  uint32_t points = 0;
  auto flush = [&] {
    WriteRequest(metrics, slices, point_sizes, &request.bytes);
    request.points = points;
    request.time_unix_nano = 0;
    for (const Slice& sl : slices) {
      if (sl.metric != kNoMetric) {
        request.time_unix_nano =
            std::max(request.time_unix_nano, metrics.scope_metrics[sl.scope].metrics[sl.metric].time_unix_nano);
      }
    }
    ++requests;
    each(request);
    slices.clear();
    bytes = base;
    points = 0;
  };
  // Opens a slice for metric `mi` of scope `s` unless the last one is it,
  // counting the scope's and the metric's framing.
  auto open = [&](size_t s, size_t mi, size_t begin, size_t first_size) {
    if (!slices.empty() && slices.back().scope == s && slices.back().metric == mi) return;
    if (slices.empty() || slices.back().scope != s) {
      bytes += kMaxFraming + ScopeHeaderSize(metrics.scope_metrics[s]);
    }
    if (mi != kNoMetric) {
      const MetricData& m = metrics.scope_metrics[s].metrics[mi];
      bytes += kMaxFraming + MetricHeaderSize(m) + kMaxFraming + DataBodySize(m, 0);
    }
    slices.push_back(Slice{s, mi, begin, begin, first_size});
  };
  size_t size_index = 0;
  for (size_t s = 0; s < metrics.scope_metrics.size(); ++s) {
    const ScopeMetrics& sm = metrics.scope_metrics[s];
    if (sm.metrics.empty()) open(s, kNoMetric, 0, size_index);
    for (size_t mi = 0; mi < sm.metrics.size(); ++mi) {
      const MetricData& m = sm.metrics[mi];
      // A metric without points stays with its scope.
      if (m.points.empty()) open(s, mi, 0, size_index);
      for (size_t k = 0; k < m.points.size(); ++k, ++size_index) {
        const size_t point = LenFieldSize(point_sizes[size_index]);
        open(s, mi, k, size_index);
        if (points > 0 && bytes + point > max_bytes) {
          // The open slice has points of earlier ones or none: close the
          // request without the new point, and reopen the slice in the next.
          Slice& last = slices.back();
          if (last.begin == last.end) slices.pop_back();
          flush();
          open(s, mi, k, size_index);
        }
        bytes += point;
        ++slices.back().end;
        ++points;
      }
    }
  }
  if (!slices.empty() || requests == 0) flush();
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

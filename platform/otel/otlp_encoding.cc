#include "platform/otel/otlp_encoding.h"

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

}  // namespace

void EncodeExportRequest(const ResourceMetrics& metrics, std::string* out) {
  // Sizes first (every length prefix is known before its body is written),
  // keeping each point's and metric's size for the second pass.
  std::vector<size_t> point_sizes;
  std::vector<size_t> gauge_sizes;
  std::vector<size_t> scope_sizes;
  const size_t resource_size = AttributesSize(metrics.resource.attributes);
  size_t rm_size = LenFieldSize(resource_size) + StringFieldSize(metrics.resource.schema_url);
  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    size_t scope_body = LenFieldSize(StringFieldSize(sm.scope.name) + StringFieldSize(sm.scope.version)) +
                        StringFieldSize(sm.scope.schema_url);
    for (const MetricData& m : sm.metrics) {
      size_t gauge = 0;
      for (const NumberPoint& p : m.points) {
        point_sizes.push_back(PointSize(m, p));
        gauge += LenFieldSize(point_sizes.back());
      }
      gauge_sizes.push_back(gauge);
      scope_body += LenFieldSize(StringFieldSize(m.name) + StringFieldSize(m.description) + StringFieldSize(m.unit) +
                                 LenFieldSize(DataBodySize(m, gauge)));
    }
    scope_sizes.push_back(scope_body);
    rm_size += LenFieldSize(scope_body);
  }

  out->clear();
  out->reserve(LenFieldSize(rm_size));
  Writer w(*out);
  w.LenHeader(1, rm_size);        // ExportMetricsServiceRequest.resource_metrics
  w.LenHeader(1, resource_size);  // ResourceMetrics.resource
  w.Attributes(1, metrics.resource.attributes);
  size_t point_index = 0;
  size_t metric_index = 0;
  for (size_t s = 0; s < metrics.scope_metrics.size(); ++s) {
    const ScopeMetrics& sm = metrics.scope_metrics[s];
    w.LenHeader(2, scope_sizes[s]);  // ResourceMetrics.scope_metrics
    w.LenHeader(1, StringFieldSize(sm.scope.name) + StringFieldSize(sm.scope.version));
    w.String(1, sm.scope.name);
    w.String(2, sm.scope.version);
    for (const MetricData& m : sm.metrics) {
      const size_t gauge = gauge_sizes[metric_index++];
      const size_t data = DataBodySize(m, gauge);
      w.LenHeader(2, StringFieldSize(m.name) + StringFieldSize(m.description) + StringFieldSize(m.unit) +
                         LenFieldSize(data));  // ScopeMetrics.metrics
      w.String(1, m.name);
      w.String(2, m.description);
      w.String(3, m.unit);
      w.LenHeader(DataField(m), data);  // Metric.gauge or Metric.sum
      for (const NumberPoint& p : m.points) {
        w.LenHeader(1, point_sizes[point_index++]);  // Gauge.data_points, Sum.data_points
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
    w.String(3, sm.scope.schema_url);
  }
  w.String(3, metrics.resource.schema_url);
}

namespace {

// An upper estimate of a point's encoded size: its attribute texts plus the
// framing of each attribute and of the point itself.
size_t EstimatePointBytes(const NumberPoint& p) {
  size_t n = 32;
  for (size_t i = 0; i < p.attributes.size(); ++i) {
    const Attribute a = p.attributes[i];
    n += a.key.size() + a.value.size() + 16;
  }
  return n;
}

size_t EstimateMetricBytes(const MetricData& m) { return m.name.size() + m.description.size() + m.unit.size() + 32; }

}  // namespace

std::vector<ResourceMetrics> SplitForExport(const ResourceMetrics& metrics, size_t max_bytes) {
  size_t resource_bytes = metrics.resource.schema_url.size() + 16;
  for (size_t i = 0; i < metrics.resource.attributes.size(); ++i) {
    const Attribute a = metrics.resource.attributes[i];
    resource_bytes += a.key.size() + a.value.size() + 16;
  }
  std::vector<ResourceMetrics> parts;
  ResourceMetrics current{metrics.resource, {}};
  size_t current_bytes = resource_bytes;
  size_t current_points = 0;
  const ScopeMetrics* current_scope = nullptr;  // source of current.scope_metrics.back()
  const MetricData* current_metric = nullptr;   // source of its metrics.back()

  auto flush = [&] {
    parts.push_back(std::move(current));
    current = ResourceMetrics{metrics.resource, {}};
    current_bytes = resource_bytes;
    current_points = 0;
    current_scope = nullptr;
    current_metric = nullptr;
  };
  auto metric_in_current = [&](const ScopeMetrics& sm, const MetricData& m) -> MetricData& {
    if (current_scope != &sm) {
      current.scope_metrics.push_back(ScopeMetrics{sm.scope, {}});
      current_scope = &sm;
      current_metric = nullptr;
      current_bytes += sm.scope.name.size() + sm.scope.version.size() + 32;
    }
    if (current_metric != &m) {
      MetricData copy;
      copy.name = m.name;
      copy.description = m.description;
      copy.unit = m.unit;
      copy.kind = m.kind;
      copy.value_type = m.value_type;
      copy.start_time_unix_nano = m.start_time_unix_nano;
      copy.time_unix_nano = m.time_unix_nano;
      current.scope_metrics.back().metrics.push_back(std::move(copy));
      current_metric = &m;
      current_bytes += EstimateMetricBytes(m);
    }
    return current.scope_metrics.back().metrics.back();
  };

  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    for (const MetricData& m : sm.metrics) {
      if (m.points.empty()) {
        metric_in_current(sm, m);
        continue;
      }
      for (const NumberPoint& p : m.points) {
        const size_t bytes = EstimatePointBytes(p);
        if (current_points > 0 && current_bytes + bytes + EstimateMetricBytes(m) > max_bytes) flush();
        metric_in_current(sm, m).points.push_back(p);
        current_bytes += bytes;
        ++current_points;
      }
    }
  }
  if (!current.scope_metrics.empty() || parts.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace vorlap::otel

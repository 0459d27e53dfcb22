#include "internal/scrapers/export_mapping.h"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "platform/base/format.h"
#include "vandrel/rate_metric.h"
#include "vandrel/simple_metric.h"

namespace vorlap::internal::scrapers {

namespace {

// The decimal text of an integer, as "{}" formats it, without parsing a
// format string.
template <typename Int>
void AppendDecimal(std::string& out, Int value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

}  // namespace

InstrumentType InstrumentTypeOf(vandrel::MetricType kind) {
  switch (kind) {
    case vandrel::MetricGauge:
      return InstrumentType::kFloat64;
    case vandrel::MetricState:
    case vandrel::MetricString:
    case vandrel::MetricRate:
    case vandrel::MetricTimestamp:
      return InstrumentType::kInt64;
    default:
      return InstrumentType::kNone;
  }
}

std::string MetricId(const vandrel::Identifiable& metric) {
  std::string id;
  AssignMetricId(metric, id);
  return id;
}

void AssignMetricId(const vandrel::Identifiable& metric, std::string& id) {
  const vandrel::MetricType type = metric.GetMetricType();
  const std::string_view kind = vandrel::String(type);
  id.assign(kind);
  if (type == vandrel::MetricStats) {
    // Always two items, an empty second one included.
    for (const std::string& part : metric.GetIdentifier()) {
      id.push_back(',');
      id.append(part);
    }
    return;
  }
  // [name], or [name, subtitle] for a member of a multi metric, read
  // through the views instead of a new list.
  const std::string_view name = metric.GetName();
  const std::string_view subtitle = metric.GetSubtitle();
  id.reserve(kind.size() + name.size() + subtitle.size() + 2);
  id.push_back(',');
  id.append(name);
  if (!subtitle.empty()) id.append(",").append(subtitle);
}

namespace {

// ExportedValue of each kind from its value (read under the metric's lock
// by the caller; formatting runs without it).
void ExportGauge(double v, ExportedValue& out) {
  out.is_int = false;
  out.float_value = v;
  AppendFixed(out.text, v, 6);
}
void ExportState(vandrel::StateValue v, ExportedValue& out) {
  out.int_value = static_cast<int64_t>(v);
  AppendDecimal(out.text, out.int_value);
}
void ExportRate(uint64_t v, ExportedValue& out) {
  out.int_value = 1;
  AppendDecimal(out.text, v);
}
void ExportTimestamp(const vandrel::TimePoint& v, ExportedValue& out) {
  out.int_value = v.Unix();
  AppendDecimal(out.text, v.UnixMilli());
}
void ResetExported(ExportedValue& out) {
  out.text.clear();
  out.float_value = 0;
  out.int_value = 0;
  out.is_int = true;
}

// False when the value has no fingerprint.
bool FingerprintOf(double v, ValueFingerprint& out) {
  out.bits = std::bit_cast<uint64_t>(v);
  return true;
}
bool FingerprintOf(vandrel::StateValue v, ValueFingerprint& out) {
  out.bits = static_cast<uint64_t>(static_cast<int64_t>(v));
  return true;
}
bool FingerprintOf(uint64_t v, ValueFingerprint& out) {
  out.bits = v;
  return true;
}
// The milliseconds give the seconds too (rounded down both); at the ends
// of their range they saturate and would not, so those have none.
bool FingerprintOf(const vandrel::TimePoint& v, ValueFingerprint& out) {
  const int64_t ms = v.UnixMilli();
  out.bits = static_cast<uint64_t>(ms);
  return ms != std::numeric_limits<int64_t>::min() && ms != std::numeric_limits<int64_t>::max();
}

// One numeric kind: the value read once, its fingerprint, and the exported
// value unless the fingerprint equals `previous`.
template <typename Metric, typename Export>
ValueRead ReadNumeric(const vandrel::Identifiable& metric, const ValueFingerprint* previous,
                      ValueFingerprint& fingerprint, bool& has_fingerprint, ExportedValue& out, Export export_value) {
  const auto [v, set] = static_cast<const Metric&>(metric).GetValueAndSet();
  has_fingerprint = FingerprintOf(v, fingerprint) && set;
  if (!set) return ValueRead::kUnset;
  if (has_fingerprint && previous != nullptr && *previous == fingerprint) return ValueRead::kUnchanged;
  ResetExported(out);
  export_value(v, out);
  return ValueRead::kChanged;
}

}  // namespace

// A metric's object kind and GetMetricType() always agree (each kind is made by
// its own constructor), so the kind tells the type.
bool GetExportedValue(const vandrel::Identifiable& metric, ExportedValue& out) {
  ValueFingerprint fingerprint;
  bool has_fingerprint = false;
  return ReadExportedValue(metric, nullptr, fingerprint, has_fingerprint, out) == ValueRead::kChanged;
}

ValueRead ReadExportedValue(const vandrel::Identifiable& metric, const ValueFingerprint* previous,
                            ValueFingerprint& fingerprint, bool& has_fingerprint, ExportedValue& out) {
  return ReadExportedValue(metric, metric.GetMetricType(), previous, fingerprint, has_fingerprint, out);
}

ValueRead ReadExportedValue(const vandrel::Identifiable& metric, vandrel::MetricType kind,
                            const ValueFingerprint* previous, ValueFingerprint& fingerprint, bool& has_fingerprint,
                            ExportedValue& out) {
  switch (kind) {
    case vandrel::MetricGauge:
      return ReadNumeric<vandrel::GaugeMetric>(metric, previous, fingerprint, has_fingerprint, out, ExportGauge);
    case vandrel::MetricState:
      return ReadNumeric<vandrel::StateMetric>(metric, previous, fingerprint, has_fingerprint, out, ExportState);
    case vandrel::MetricRate:
      return ReadNumeric<vandrel::RateMetric>(metric, previous, fingerprint, has_fingerprint, out, ExportRate);
    case vandrel::MetricTimestamp:
      return ReadNumeric<vandrel::TimestampMetric>(metric, previous, fingerprint, has_fingerprint, out,
                                                   ExportTimestamp);
    case vandrel::MetricString: {
      has_fingerprint = false;
      ResetExported(out);
      if (!static_cast<const vandrel::StringMetric&>(metric).CopyValueTo(out.text)) return ValueRead::kUnset;
      out.int_value = 1;
      return ValueRead::kChanged;
    }
    default:
      has_fingerprint = false;
      return ValueRead::kUnset;
  }
}

std::string InstrumentName(std::string_view check, const vandrel::Identifiable& metric) {
  std::string out;
  AssignInstrumentName(check, metric, out);
  return out;
}

void AssignInstrumentName(std::string_view check, const vandrel::Identifiable& metric, std::string& name) {
  const std::string_view title = metric.GetName();
  name.clear();
  name.reserve(check.size() + 1 + title.size());
  name.append(check).push_back('_');
  name.append(title);
}

std::string_view FieldName(const vandrel::Identifiable& metric) {
  return metric.GetSubtitle().empty() ? metric.GetName() : metric.GetSubtitle();
}

std::array<otel::Attribute, 5> ExportAttributes(std::string_view field_name, std::string_view value_text,
                                                std::string_view kind, std::string_view trein) {
  return {{
      {"overwrite_field_name", field_name},
      {"overwrite_field_value", value_text},
      {"trein", trein},
      {"type", kind},
      {"destination", "legacy"},
  }};
}

}  // namespace vorlap::internal::scrapers

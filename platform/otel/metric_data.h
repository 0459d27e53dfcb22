// Collected metric data: a meter provider's collection as plain data
// (MeterProvider::Collect), for tests, tools and collections built by hand;
// the reader itself exports straight from the instruments.
//
// Plain records with public fields; a collection is a snapshot that shares
// nothing mutable with the instruments it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/otel/attribute_set.h"

namespace vorlap::otel {

// kGauge: the last value per attribute set (OTLP Gauge). kCounter: a
// monotonic cumulative sum per attribute set (OTLP Sum, is_monotonic true,
// cumulative temporality), its start time the process start.
enum class InstrumentKind : uint8_t { kGauge, kCounter };
enum class ValueType : uint8_t { kDouble, kInt64 };

// The entity that produces the telemetry (service name, SDK, ...).
struct Resource {
  AttributeSet attributes;
  std::string schema_url;
};

// Who created the instruments: the meter's name, version and schema.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schema_url;
};

// One data point: the last value recorded for one attribute set. Only the
// field that matches the metric's value type is meaningful.
struct NumberPoint {
  AttributeSet attributes;
  double as_double = 0;
  int64_t as_int = 0;
};

// One instrument's points at one collection. Cumulative: every point shares
// the instrument's start time; `time_unix_nano` is the collection time.
struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kGauge;
  ValueType value_type = ValueType::kDouble;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::vector<NumberPoint> points;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
};

}  // namespace vorlap::otel

// How the spool scraper exports one stored metric: the instrument name, the
// instrument type and recorded value, and the five attributes. Shared by the
// scraper (Legacy) and the spool line checker, so both say the same.
//
// Pure functions of the metric (whose value is read under its own lock);
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/otel/attribute_set.h"
#include "vandrel/interfaces.h"

namespace vorlap::internal::scrapers {

// The instrument a metric kind is recorded on.
enum class InstrumentType {
  kNone,     // the kind has no instrument (histogram, statistics, unknown)
  kFloat64,  // gauge
  kInt64,    // state, string, rate, timestamp
};
InstrumentType InstrumentTypeOf(vandrel::MetricType kind);

// The metric ID: the kind name and every identifier, joined with ",".
std::string MetricId(const vandrel::Identifiable& metric);
// The same ID written over `id` (a caller's buffer, reused without allocating).
void AssignMetricId(const vandrel::Identifiable& metric, std::string& id);

// What is recorded for one metric.
struct ExportedValue {
  bool is_int = false;     // a 64-bit integer gauge; else a 64-bit float gauge
  double float_value = 0;  // recorded on a float gauge
  int64_t int_value = 0;   // recorded on an integer gauge
  // The attribute "overwrite_field_value" (and the value of the scraper's
  // debug line): gauge "%f" ("NaN", "+Inf", "-Inf"), the state's number, the
  // text itself, the counter, a timestamp in milliseconds.
  std::string text;
};

// Fills `out` (reusing its text's capacity) with what is recorded for
// `metric`: gauge -> float, the value; state -> int, its number; string ->
// int, 1; rate -> int, 1; timestamp -> int, whole seconds. False, `out`
// unspecified, when nothing is recorded: the metric's value was never set, or
// it is of another kind (histogram).
bool GetExportedValue(const vandrel::Identifiable& metric, ExportedValue& out);

// What a numeric metric's exported value is made of: two metrics (or one
// metric at two times) with equal fingerprints give the same ExportedValue.
// Lets the scraper tell an unchanged value without formatting its text.
struct ValueFingerprint {
  uint64_t bits = 0;
  friend bool operator==(const ValueFingerprint&, const ValueFingerprint&) = default;
};

// What ReadExportedValue found.
enum class ValueRead {
  kUnset,      // nothing is recorded (never set, or a kind without a value)
  kUnchanged,  // the fingerprint equals the previous one: `out` untouched
  kChanged,    // `out` filled
};

// The exported value with one read of the value (one lock): fills
// `fingerprint` and `has_fingerprint` (true for a gauge: the value's bits; a
// state: its number; a rate: its counter; a timestamp: its milliseconds,
// which also give its seconds; false for a text, or a value never set) and,
// unless `previous` is given and equals the fingerprint, `out` as
// GetExportedValue does.
ValueRead ReadExportedValue(const vandrel::Identifiable& metric, const ValueFingerprint* previous,
                            ValueFingerprint& fingerprint, bool& has_fingerprint, ExportedValue& out);
// The same for a metric whose kind the caller already knows: `kind` must be
// metric.GetMetricType() (saves asking the metric for it).
ValueRead ReadExportedValue(const vandrel::Identifiable& metric, vandrel::MetricType kind,
                            const ValueFingerprint* previous, ValueFingerprint& fingerprint, bool& has_fingerprint,
                            ExportedValue& out);

// "<check>_<title>".
std::string InstrumentName(std::string_view check, const vandrel::Identifiable& metric);
// The same written over `name` (a caller's buffer, reused without allocating).
void AssignInstrumentName(std::string_view check, const vandrel::Identifiable& metric, std::string& name);

// The attribute "overwrite_field_name": the subtitle, else the title.
std::string_view FieldName(const vandrel::Identifiable& metric);

// The five attributes of a recorded value, in this order:
// overwrite_field_name, overwrite_field_value, trein, type, destination
// ("legacy"). Views into the arguments.
std::array<otel::Attribute, 5> ExportAttributes(std::string_view field_name, std::string_view value_text,
                                                std::string_view kind, std::string_view trein);

}  // namespace vorlap::internal::scrapers

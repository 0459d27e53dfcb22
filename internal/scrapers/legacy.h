// Legacy: the spool scraper, the service's one periodic task.
//
// Every Run lists the spool directory (entries in byte order of their names),
// reads each fresh spool file into a metric store kept per file name for the
// life of the process, and records every metric of the stores that were read
// in this run (and of the stores that stay active from earlier runs) on
// OpenTelemetry gauges of the meter "korvel/legacy/vorlap":
//
//   - a store is created the first time a name is listed and never removed,
//     so metrics of changed or deleted files keep their last values;
//   - a file whose status cannot be read, or older than `ignoreAge`, is
//     skipped and its store is not recorded in that run;
//   - a file with the line "<<<stats>>>" is read up to that line and never
//     again;
//   - each metric is exported with exactly one data point: when its value
//     text changes, the data point of the previous text is removed from the
//     instrument (unless another metric still holds that same point);
//   - a metric whose value was never set is not recorded.
//
// Ownership: Legacy owns its stores and instrument slots. Thread-safety: Run
// and Stop are called by the periodic task runner's thread only (never twice
// at once), so nothing here is locked beyond what the stores and instruments
// do themselves.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/periodic_task.h"
#include "internal/scrapers/export_mapping.h"
#include "internal/scrapers/spool_reader.h"
#include "platform/base/error.h"
#include "platform/base/path.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/meter_provider.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

// Files last modified longer ago than this are not read.
inline constexpr std::chrono::nanoseconds DefaultFileAgeIgnore = std::chrono::hours(24);

// The meter every instrument of the scraper is created on.
inline constexpr std::string_view kMeterName = "korvel/legacy/vorlap";

class Legacy final : public async::Task {
 public:
  // Per spool file name.
  struct store {
    bool Active = false;   // read in the run that last listed it (or earlier, if not listed since)
    bool Invalid = false;  // held "<<<stats>>>": never read again
    std::unique_ptr<vandrel::Store> CMStore;
  };

  Legacy(std::string spoolDirectory, std::string rollingStockNumber, std::chrono::nanoseconds ignoreAge);
  Legacy(const Legacy&) = delete;
  Legacy& operator=(const Legacy&) = delete;

  // One scan. Returns an error only when the directory cannot be listed; a
  // scan always runs to its end (the token is not looked at).
  Error Run(std::stop_token ctx) override;
  // Nothing to release.
  void Stop() override {}

  // Reads one spool file into `s`. Errors: open/read failures, a file that is
  // not regular, a line over the limit (lines before it are applied).
  Error parseFile(std::string_view fileName, store& s);

  // The stores by file name (for inspection).
  const std::unordered_map<std::string, store>& stores() const { return stores_; }

 private:
  // An instrument slot: a float gauge, an integer gauge, or nothing.
  struct Slot {
    enum class Type { kNone, kFloat, kInt } type = Type::kNone;
    otel::Float64Gauge f;
    otel::Int64Gauge i;
    uint32_t instrument_id = 0;  // identifies the instrument behind the handle
  };
  // What was last recorded for one metric object.
  struct Recorded {
    const vandrel::Identifiable* metric = nullptr;
    const Slot* slot = nullptr;
    int kind = 0;  // vandrel::MetricType of the object
    std::string field_name;
    std::string value_text;
    otel::AttributeSet attributes;  // empty until first recorded
    // The numeric value last recorded, to skip formatting it again while it
    // stays the same (text metrics have no fingerprint).
    bool has_fingerprint = false;
    ValueFingerprint fingerprint;
    double float_value = 0;
    int64_t int_value = 0;
  };
  // Per check of one store: the Recorded of each metric by its position in
  // the check's list. A store only appends to a check's list, so in steady
  // state every lookup hits; a miss falls back to recorded_.
  using Positions = std::vector<Recorded*>;
  struct PointKey {
    uint32_t instrument_id;
    otel::AttributeSet attributes;
    friend bool operator==(const PointKey&, const PointKey&) = default;
  };
  struct PointKeyHash {
    size_t operator()(const PointKey& k) const { return k.attributes.hash() * 31 + k.instrument_id; }
  };

  void registerMetrics();
  void recordMetrics(const std::string& check, const vandrel::Store::MetricList& metrics, Positions& positions);
  Recorded* recordedFor(const std::string& check, const vandrel::Identifiable& metric);
  Slot getOTelMetric(const std::string& title, const vandrel::Identifiable& metric);
  void recordMetric(Recorded& r, const vandrel::Identifiable& metric);
  otel::AttributeSet getKeyValues(std::string_view name, std::string_view value, std::string_view metricType) const;
  uint32_t instrumentId(bool is_int, std::string_view name);

  const std::string spoolDirectory_;
  const std::chrono::nanoseconds ignoreAge_;
  const std::string rollingStockNumber_;
  std::unordered_map<std::string, store> stores_;
  // check name -> metric ID -> slot; slots never move (node-based maps).
  std::unordered_map<std::string, std::unordered_map<std::string, Slot>> metrics_;
  // Keyed by the metric object; stores never drop their metrics.
  std::unordered_map<const vandrel::Identifiable*, Recorded> recorded_;
  // Store -> check name -> positions.
  std::unordered_map<const vandrel::Store*, std::unordered_map<std::string, Positions>> positions_;
  // How many metrics currently hold each exported data point.
  std::unordered_map<PointKey, int, PointKeyHash> holders_;
  std::unordered_map<std::string, uint32_t> instrument_ids_;
  SpoolReader reader_;
  ExportedValue exported_;  // scratch for the value being recorded
};

std::unique_ptr<Legacy> NewLegacy(std::string spoolDirectory, std::string rollingStockNumber,
                                  std::chrono::nanoseconds ignoreAge);

// The metric ID: the kind name and every identifier, joined with ",".
std::string getMetricID(const vandrel::Identifiable& metric);

using ::vorlap::CleanPath;

}  // namespace vorlap::internal::scrapers

// GaugeRecorder: records the metrics of the spool scanner's stores on gauges
// of one meter, each metric with exactly one data point for its life.
//
// For each metric the recorder keeps its instrument slot and one held data
// point (otel::HeldPoint) whose attributes are the five export attributes
// (export_mapping.h). The four that never change for a metric (field name,
// vehicle number, kind, destination) are one shared attribute set per field
// name and kind; only the value text is the point's own. A new value updates
// the point in place: the number, and the value text rewritten into the
// point's own buffer, so recording a changed value allocates nothing once the
// metric is known. An unchanged value (same fingerprint) costs one lookup.
//
// Rules kept:
//   - instruments are created on the meter handed in, one slot per check and
//     metric ID, never removed, replaced or retried; a slot whose instrument
//     could not be created records nothing (one warning when first seen);
//   - when a metric's value text changes, its previous point disappears
//     unless another metric still holds that same point; metrics with equal
//     instrument and attributes export one point between them;
//   - a metric whose value was never set is not recorded.
//
// Ownership: the recorder owns its slots and held points; it refers to the
// metric objects of the stores by address, which the stores keep for their
// life (a store never drops a metric), and must not outlive those stores.
// Thread-safety: one thread at a time (the scan's), inside the store's
// ForAllMetrics; the instruments may be collected concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/scrapers/export_mapping.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/meter_provider.h"
#include "vandrel/interfaces.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

class GaugeRecorder {
 public:
  // Instruments are created on `meter`; `trein` is the vehicle number.
  GaugeRecorder(otel::Meter meter, std::string trein);
  GaugeRecorder(const GaugeRecorder&) = delete;
  GaugeRecorder& operator=(const GaugeRecorder&) = delete;

  // Records the metrics of one check's list in `store`, in list order.
  // Logs as the scraper always has: "metric has no identifiers - skipping"
  // (warning), "created metric: %s" (debug), the instrument creation
  // warnings, and "recording <kind>: [ids] - <value>" (debug) per metric.
  void RecordCheck(const vandrel::Store& store, const std::string& check, const vandrel::Store::MetricList& metrics);

  // Metrics known to the recorder (for figures and tests).
  size_t metric_count() const { return recorded_.size(); }

 private:
  struct Slot {
    InstrumentType type = InstrumentType::kNone;
    otel::Float64Gauge f;
    otel::Int64Gauge i;
  };
  // What is kept per metric object.
  struct Recorded {
    const vandrel::Identifiable* metric = nullptr;
    const Slot* slot = nullptr;
    otel::HeldPoint point;  // its attributes share the constant ones (bases_)
    ValueFingerprint fingerprint;
    bool has_fingerprint = false;
  };
  // Per check of one store: the Recorded of each metric by its position in
  // the list. A store only inserts into a list, so in steady state every
  // lookup hits; a miss falls back to recorded_.
  using Positions = std::vector<Recorded*>;

  Recorded* RecordedFor(const std::string& check, const vandrel::Identifiable& metric);
  Slot MakeSlot(const std::string& name, vandrel::MetricType kind);
  const otel::AttributeSet* BaseFor(std::string_view field_name, vandrel::MetricType kind);
  void Record(Recorded& r, const vandrel::Identifiable& metric);

  const otel::Meter meter_;
  const std::string trein_;
  // check name -> metric ID -> slot; slots never move (node-based maps).
  std::unordered_map<std::string, std::unordered_map<std::string, Slot>> slots_;
  // Keyed by the metric object.
  std::unordered_map<const vandrel::Identifiable*, Recorded> recorded_;
  // Store -> check name -> positions.
  std::unordered_map<const vandrel::Store*, std::unordered_map<std::string, Positions>> positions_;
  // Kind and field name -> the constant attributes (value text empty).
  std::unordered_map<std::string, otel::AttributeSet> bases_;
  ExportedValue exported_;  // scratch for the value being recorded
  std::string key_;         // scratch for bases_ lookups
};

}  // namespace vorlap::internal::scrapers

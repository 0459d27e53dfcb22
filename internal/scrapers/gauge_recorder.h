// GaugeRecorder: records the metrics of the spool scanner's stores (as a
// scan's report lists them) on gauges of one meter, each metric with exactly
// one data point for its life.
//
// For each metric the recorder keeps its instrument slot and one held data
// point (otel::PointRef, on the slot's gauge) whose attributes are the five export attributes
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
// Memory: the records of one check of one store are a vector in the list's
// order (a store only inserts into a list and never reorders what it holds,
// so the records are realigned, by metric address, only after the list grew);
// the slots are a flat list found through a PositionIndex keyed by check and
// metric ID, where the ID is read from the first metric that made the slot
// instead of being kept as text; each slot keeps its hash, so a probe builds
// an ID only for a slot whose hash matches and a rebuild builds none.
//
// Ownership: the recorder owns its slots and held points (released, on the
// slots' gauges, when it ends); it refers to the
// metric objects of the stores by address, which the stores keep for their
// life (a store never drops a metric), and must not outlive those stores.
// Thread-safety: one thread at a time (the scan's), inside the store's
// ForAllMetrics; the instruments may be collected concurrently.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/scrapers/export_mapping.h"
#include "internal/scrapers/scan_report.h"
#include "platform/base/position_index.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/held_point.h"
#include "platform/otel/meter_provider.h"
#include "vandrel/interfaces.h"
#include "vandrel/store.h"

namespace vorlap::internal::scrapers {

class GaugeRecorder {
 public:
  // Instruments are created on `meter`; `trein` is the vehicle number.
  GaugeRecorder(otel::Meter meter, std::string trein);
  // Gives up the points the recorder holds.
  ~GaugeRecorder();
  GaugeRecorder(const GaugeRecorder&) = delete;
  GaugeRecorder& operator=(const GaugeRecorder&) = delete;

  // Records the stores of a scan's report: those read since the last report
  // or, when `every_store` (or debug logging, whose lines follow each
  // recording) asks for it, every active one. A store not read since its
  // last recording holds the values recorded then: recording it again
  // changes nothing.
  void Record(const ScanReport& report, bool every_store = false);

  // Records the metrics of one check's list in `store`, in list order.
  // Logs as the scraper always has: "metric has no identifiers - skipping"
  // (warning), "created metric: %s" (debug), the instrument creation
  // warnings, and "recording <kind>: [ids] - <value>" (debug) per metric.
  void RecordCheck(const vandrel::Store& store, const std::string& check, const vandrel::Store::MetricList& metrics);

  // Metrics known to the recorder (for figures and tests).
  size_t metric_count() const { return metric_count_; }
  // Metrics that hold a data point: the ones exported (a metric whose value
  // was never set, or whose instrument could not be created, has none).
  size_t exported_metric_count() const { return held_metrics_; }

 private:
  // One instrument slot per check and metric ID. `metric` is the first
  // metric seen with the ID (kept alive: its identifiers make the ID). Made
  // in place in slots_ and never moved: the instrument handle is `f` or `i`
  // by type() (none for kNone), one of them only, to keep slots small (32
  // bytes: the hash is the low half of SlotHash's mix, the type two bits
  // beside the check number, the gauge one pointer).
  struct Slot {
    Slot() {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    InstrumentType type() const { return static_cast<InstrumentType>(type_bits); }

    std::shared_ptr<const vandrel::Identifiable> metric;
    uint32_t hash = 0;             // SlotHash(check, metric ID)
    uint32_t check : 30 = 0;       // index into checks_
    uint32_t type_bits : 2 = 0;    // the InstrumentType (kNone at first)
    union {  // the instrument lives as long as meter_
      otel::GaugeRef<double> f;
      otel::GaugeRef<int64_t> i;
    };
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;          // a metric skipped (no identifiers)
  static constexpr uint32_t kUnresolved = UINT32_MAX - 1;  // a metric not looked at yet
  // What is kept per metric object.
  struct Recorded {
    const vandrel::Identifiable* metric = nullptr;
    otel::PointRef point;  // on its slot's gauge; its attributes share the constant ones (bases_)
    ValueFingerprint fingerprint;
    uint32_t slot = kNoSlot;  // index into slots_
    bool has_fingerprint = false;
  };
  using Records = std::vector<Recorded>;  // one check of one store, in list order

  void Realign(Records& records, const vandrel::Store::MetricList& metrics);
  // `check_number` is the check's number in checks_, kUnresolved until this
  // finds it (once per list).
  uint32_t SlotFor(const std::string& check, uint32_t& check_number, const std::shared_ptr<vandrel::Identifiable>& metric);
  static uint32_t SlotHash(uint32_t check, std::string_view id);
  void MakeInstrument(Slot& slot, const std::string& name, vandrel::MetricType kind);
  const otel::AttributeSet* BaseFor(std::string_view field_name, vandrel::MetricType kind);
  void Record(Recorded& r, const vandrel::Identifiable& metric);
  void ReleasePoint(Recorded& r);

  const otel::Meter meter_;
  const std::string trein_;
  // Check name -> its number in the slots.
  std::unordered_map<std::string, uint32_t> checks_;
  std::deque<Slot> slots_;
  // Check and metric ID -> position in slots_.
  PositionIndex slot_index_;
  // Store -> check name -> records.
  std::unordered_map<const vandrel::Store*, std::unordered_map<std::string, Records>> records_;
  // Records whose metric left its list (a store that was reset): kept, with
  // their points, as a map keyed by metric address would have kept them.
  std::vector<Recorded> orphans_;
  // Kind and field name -> the constant attributes (value text empty).
  std::unordered_map<std::string, otel::AttributeSet> bases_;
  ExportedValue exported_;   // scratch for the value being recorded
  std::string key_;          // scratch for bases_ lookups
  std::string id_;           // scratch: the ID of the metric looked up
  std::string slot_id_;      // scratch: the ID of a slot whose hash matches
  std::string name_;         // scratch: the instrument name of a new slot
  size_t metric_count_ = 0;  // records with a slot
  size_t held_metrics_ = 0;  // records whose point is held (a point, once held, stays held)
};

}  // namespace vorlap::internal::scrapers

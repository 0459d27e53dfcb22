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
// Memory: one record per metric object, which holds everything recording it
// needs (a 56-bit hash of its check and metric ID, its held point, the
// fingerprint of the value recorded last, the instrument): 32 bytes. The
// records of one check of one store are a vector in the list's order. A store
// only inserts into a list and never reorders what it holds until it is
// Reset, so the records are realigned only after the list grew or the store
// was reset, by ID hash: a metric made anew by a reset store continues its
// record (its slot, its point). A record whose metric left its list keeps its
// point, apart.
//
// The instrument slots (one per check and metric ID) are the records
// themselves while a check is recorded from one store only and has lost no
// metric: no two of its records share an ID. Only a check that another store
// also holds, or that lost a record, is tracked in a set of ID hashes (found
// through a PositionIndex): a metric seen for the first time under a slot
// already made there asks the meter again for its instrument, which returns
// the one made for the slot, without the slot's log lines. IDs are known by
// hash: two IDs of one check with equal 56-bit hashes (never seen in
// practice) would be taken for one metric.
//
// Ownership: the recorder owns its records and held points (released, on the
// records' gauges, when it ends). It keeps no pointer to a metric object; it
// must not outlive the stores it was handed (it tells them apart by address).
// Thread-safety: one thread at a time (the scan's), inside the store's
// ForAllMetrics; the instruments may be collected concurrently.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  // What is kept per metric object (32 bytes). The instrument handle is `f`
  // or `i` by type() (none for kNone), one of them only; the state, the
  // instrument type, whether the fingerprint is set and the metric's kind
  // (once resolved; a metric's kind never changes) share a word with the ID
  // hash, whose low byte they take.
  enum class State : uint8_t {
    kUnresolved,  // not looked at yet
    kSkipped,     // no identifiers: never recorded
    kResolved,    // its slot is known: the type and the handle are set
  };
  static constexpr uint64_t kFlagBits = 0xFF;  // of Recorded::word; SlotHash leaves them zero
  struct Recorded {
    Recorded() {}
    explicit Recorded(uint64_t id) : word(id) {}
    Recorded(Recorded&& other) noexcept
        : word(other.word), point(std::move(other.point)), fingerprint(other.fingerprint) {
      if (type() == InstrumentType::kFloat64) std::construct_at(&f, other.f);
      if (type() == InstrumentType::kInt64) std::construct_at(&i, other.i);
    }
    Recorded& operator=(Recorded&&) = delete;

    uint64_t id() const { return word & ~kFlagBits; }  // SlotHash of the check and the metric ID
    State state() const { return static_cast<State>(word & 3); }
    InstrumentType type() const { return static_cast<InstrumentType>((word >> 2) & 3); }
    bool has_fingerprint() const { return ((word >> 4) & 1) != 0; }
    vandrel::MetricType kind() const { return static_cast<vandrel::MetricType>((word >> 5) & 7); }
    void set_state(State s) { word = (word & ~uint64_t{3}) | static_cast<uint64_t>(s); }
    void set_type(InstrumentType t) { word = (word & ~(uint64_t{3} << 2)) | (static_cast<uint64_t>(t) << 2); }
    void set_has_fingerprint(bool b) { word = (word & ~(uint64_t{1} << 4)) | (uint64_t{b} << 4); }
    void set_kind(vandrel::MetricType k) {
      word = (word & ~(uint64_t{7} << 5)) | ((static_cast<uint64_t>(k) & 7) << 5);
    }

    uint64_t word = 0;     // id() | the flags above (kUnresolved, kNone, no fingerprint: 0)
    otel::PointRef point;  // on its gauge; its attributes share the constant ones (bases_)
    ValueFingerprint fingerprint;
    union {  // the instrument lives as long as meter_
      otel::GaugeRef<double> f;
      otel::GaugeRef<int64_t> i;
    };
  };
  static_assert(static_cast<int>(InstrumentType::kNone) == 0 && static_cast<int>(InstrumentType::kInt64) < 4);
  static_assert(static_cast<uint64_t>(vandrel::MetricStats) < 8);  // every kind fits kind()'s 3 bits
  static_assert(sizeof(Recorded) == 32);
  // One check of one store, in list order, as of the store's ResetCount.
  struct Records {
    std::vector<Recorded> list;
    uint64_t resets = 0;
  };
  // What is known of a check name.
  struct CheckEntry {
    uint32_t number = 0;                     // mixed into the ID hashes
    const vandrel::Store* owner = nullptr;  // the first store recorded with it
    bool tracked = false;                   // its slots are in slots_
  };

  CheckEntry& EntryOf(const std::string& check);
  // Brings `records` in line with `metrics` (the list grew, or the store was
  // reset): records are matched by ID hash; new metrics get new records;
  // records left over keep their points apart (orphans_).
  void Realign(const std::string& check, CheckEntry& entry, Records& records,
               const vandrel::Store::MetricList& metrics, uint64_t resets);
  // Puts every resolved record of `check` (in every store) into slots_, and
  // keeps the check tracked from now on.
  void Track(const std::string& check, CheckEntry& entry);
  // First sight of `metric`: finds or makes its slot and sets the record's
  // instrument.
  void Resolve(const std::string& check, const CheckEntry& entry, const vandrel::Identifiable& metric,
               Recorded& r);
  bool KnownSlot(uint64_t id) const;
  void AddSlot(uint64_t id);
  static uint64_t SlotHash(uint32_t check, std::string_view id);
  // Sets the record's instrument; logs its creation failure unless `quiet`.
  void MakeInstrument(Recorded& r, const std::string& name, vandrel::MetricType kind, bool quiet);
  const otel::AttributeSet* BaseFor(std::string_view field_name, vandrel::MetricType kind);
  void Record(Recorded& r, const vandrel::Identifiable& metric);
  void ReleasePoint(Recorded& r);

  const otel::Meter meter_;
  const std::string trein_;
  std::unordered_map<std::string, CheckEntry> checks_;
  // The slots of the tracked checks: SlotHash of check and metric ID, never
  // removed.
  std::deque<uint64_t> slots_;
  PositionIndex slot_index_;  // positions in slots_
  // The records of one store, by check name, and where the last walk of the
  // store found each check: the walk hands the checks' lists in the same
  // order from scan to scan, and a list keeps its address until the store is
  // reset, so a list met at the same place of the walk is known without
  // hashing its check's name.
  struct StoreRecords {
    std::unordered_map<std::string, Records> checks;
    std::vector<std::pair<const vandrel::Store::MetricList*, Records*>> walk;  // in walk order
    uint64_t walk_resets = 0;  // the store's ResetCount when `walk` was made
  };
  // Records the metrics of one check's list, whose records are `records`.
  void RecordList(const vandrel::Store& store, const std::string& check, Records& records,
                  const vandrel::Store::MetricList& metrics);

  std::unordered_map<const vandrel::Store*, StoreRecords> records_;
  // Records whose metric left its list (a store that was reset): kept, with
  // their points.
  std::vector<Recorded> orphans_;
  // Kind and field name -> the constant attributes (value text empty).
  std::unordered_map<std::string, otel::AttributeSet> bases_;
  ExportedValue exported_;   // scratch for the value being recorded
  std::string key_;          // scratch for bases_ lookups
  std::string id_;           // scratch: the ID of a metric
  std::string name_;         // scratch: the instrument name of a new slot
  size_t metric_count_ = 0;  // resolved records
  size_t held_metrics_ = 0;  // records whose point is held (a point, once held, stays held)
};

}  // namespace vorlap::internal::scrapers

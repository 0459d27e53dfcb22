// Store: the metrics of many checks. For each check name it keeps an ordered
// list of single-value metrics and histograms, and, apart from them, a list
// of statistics metrics.
//
// Metrics are handed out by get-or-create operations keyed by (check, kind,
// title, subtitle), matched exactly (an empty title is a title like any
// other), so that repeated lines about one metric update one object. Each
// check's list is sorted by GetTitle() (ascending bytes, stable: equal titles
// keep the order they were added in). A check is present only once it has a
// metric. Metrics are never removed one by one; Reset empties the store.
//
// Cost: get-or-create of an existing metric is two hash lookups with string
// views (no allocation); creating one is O(1) amortised, and the order is
// brought up to date by the next operation that reads it, at no more than
// that operation's own O(n) (see check_index.h). Whole-list walks reuse a
// flat copy of each list that is rebuilt only after the list grew.
//
// Ownership: the store owns its lists; metric objects are shared
// (std::shared_ptr) with whoever obtained them and outlive a Reset. The
// single-value records are made in blocks of a few of one kind
// (metric_blocks.h): a record handed out keeps its whole block alive.
//
// Thread-safety: one mutex guards the metrics, another the statistics; every
// operation holds its mutex from start to end (creation, logging and every
// walk callback included). Reset takes both, metrics first. A walk callback
// may read the metrics it is given (their own locks nest inside the store's)
// but must not call this store's operations guarded by the same mutex: they
// would deadlock. Neither copyable nor movable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "vandrel/check_index.h"
#include "platform/base/mutex.h"
#include "vandrel/clock.h"
#include "vandrel/histogram_metric.h"
#include "vandrel/interfaces.h"
#include "vandrel/metric_blocks.h"
#include "vandrel/rate_metric.h"
#include "vandrel/simple_metric.h"
#include "vandrel/stats_metric.h"

namespace vorlap::vandrel {

class Store {
 public:
  using MetricList = std::vector<std::shared_ptr<Identifiable>>;
  // Callback of the per-metric walks; an error does not stop the walk.
  using MetricFunc = std::function<Error(const std::string& check, const std::shared_ptr<Identifiable>& metric)>;
  // Callback of the whole-list walks, once per check with its ordered list.
  using ListFunc = std::function<Error(const std::string& check, const MetricList& metrics)>;

  // An empty store. Histograms and statistics it creates take their time from
  // `clocks`, which must outlive them.
  explicit Store(const Clocks& clocks = SystemClocks());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Empties both maps. Metric objects handed out before stay valid but are no
  // longer in the store; later get-or-create calls make new ones.
  void Reset();

  // Get-or-create of the single-value kinds: the check's metric of this kind
  // with exactly this title and subtitle (empty subtitle: a single metric),
  // created and added when absent. Creation logs "Added Vandrel <kind> metric
  // <GetTitle()>" at debug level. When the title or a non-empty subtitle
  // fails IsValidName, logs "Cannot add Vandrel <kind> metric" at error level
  // with the field "error", leaves the store unchanged (no empty check) and
  // returns null.
  std::shared_ptr<GaugeMetric> Gauge(std::string_view check, std::string_view title, std::string_view subtitle);
  std::shared_ptr<RateMetric> Rate(std::string_view check, std::string_view title, std::string_view subtitle);
  std::shared_ptr<StringMetric> String(std::string_view check, std::string_view title, std::string_view subtitle);
  std::shared_ptr<StateMetric> State(std::string_view check, std::string_view title, std::string_view subtitle);
  std::shared_ptr<TimestampMetric> Timestamp(std::string_view check, std::string_view title,
                                             std::string_view subtitle);

  // Get-or-create of the check's histogram `title` (an existing one keeps its
  // window; `interval` is then ignored). Logs "Added Vandrel histogram metric
  // <title>" (debug) on creation; on an invalid title logs "Cannot add Vandrel
  // histogram metric" (error, field "error") and returns null.
  std::shared_ptr<HistogramMetric> Histogram(std::string_view check, std::string_view title,
                                             std::chrono::nanoseconds interval);
  // Get-or-create of the check's statistics metric with the items [title,
  // subtitle] (matched exactly, an empty subtitle included). No name check;
  // never null. Logs "Added Vandrel stats <title> <subtitle>" (debug) on
  // creation. An existing metric keeps its window.
  std::shared_ptr<StatsMetric> Stats(std::string_view check, std::string_view title, std::string_view subtitle,
                                     std::chrono::nanoseconds interval);

  struct FoundMetric {
    std::size_t position = 0;             // in the check's list; 0 when not found
    std::shared_ptr<Identifiable> metric;  // null when not found
  };
  // The first metric of the check, in list order, of kind `type` whose
  // identifier equals `titles` with every empty text left out ({"x", ""}
  // finds ["x"]; a metric with an empty title is never found this way).
  FoundMetric FindMetric(std::string_view check, MetricType type, std::span<const std::string_view> titles) const;
  FoundMetric FindMetric(std::string_view check, MetricType type,
                         std::initializer_list<std::string_view> titles) const {
    return FindMetric(check, type, std::span<const std::string_view>(titles.begin(), titles.size()));
  }
  // The check's statistics metric whose identifier equals `items` exactly
  // (empty texts compared like any other), or null.
  std::shared_ptr<StatsMetric> FindStats(std::string_view check, std::span<const std::string_view> items) const;
  std::shared_ptr<StatsMetric> FindStats(std::string_view check, std::initializer_list<std::string_view> items) const {
    return FindStats(check, std::span<const std::string_view>(items.begin(), items.size()));
  }

  // A copy of the check's list; empty when the check is absent.
  MetricList GetGenericMetrics(std::string_view check) const;
  MetricList GetStats(std::string_view check) const;

  // Walks of the metrics (single-value and histograms) and of the statistics,
  // checks in no fixed order. They call `f` for every metric (ForEach...) or
  // once per check (ForAll...), never stop on an error, and return the
  // callbacks' errors joined (each stays recognisable with Is): the per-metric
  // walks list the messages in call order, the whole-list walks most recent
  // first. No error when every call returned none.
  Error ForEachMetric(const MetricFunc& f) const;
  Error ForAllMetrics(const ListFunc& f) const;
  Error ForEachStat(const MetricFunc& f) const;
  Error ForAllStats(const ListFunc& f) const;

  // Number of metrics (statistics excluded) over all checks.
  std::size_t MetricCount() const;

  // How many times the store was Reset. Takes no lock, so a walk callback
  // may ask (a holder of metric addresses learns that they may be reused).
  std::uint64_t ResetCount() const { return resets_.load(std::memory_order_acquire); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using CheckMap = std::unordered_map<std::string, CheckIndex, StringHash, std::equal_to<>>;

  template <typename Kind, typename Make>
  std::shared_ptr<Kind> getOrCreate(std::string_view check, MetricType type, std::string_view title,
                                    std::string_view subtitle, std::string_view kind_name, Make&& make);
  static CheckIndex& checkIndex(CheckMap& map, std::string_view check, bool stats);

  const Clocks& clocks_;

  mutable Mutex metrics_mu_ VORLAP_ACQUIRED_BEFORE(stats_mu_);
  CheckMap metrics_ VORLAP_GUARDED_BY(metrics_mu_);
  // The metrics over all of metrics_ (the scanner asks twice per file read).
  std::size_t metric_count_ VORLAP_GUARDED_BY(metrics_mu_) = 0;
  // Where the single-value records are made (see metric_blocks.h).
  struct Blocks {
    MetricBlocks<GaugeMetric> gauges;
    MetricBlocks<RateMetric> rates;
    MetricBlocks<StringMetric> strings;
    MetricBlocks<StateMetric> states;
    MetricBlocks<TimestampMetric> timestamps;
  };
  Blocks blocks_ VORLAP_GUARDED_BY(metrics_mu_);
  std::atomic<std::uint64_t> resets_{0};  // written under both mutexes

  mutable Mutex stats_mu_;
  CheckMap stats_ VORLAP_GUARDED_BY(stats_mu_);
};

// A new empty store (see Store::Store).
std::unique_ptr<Store> NewStore(const Clocks& clocks = SystemClocks());

}  // namespace vorlap::vandrel

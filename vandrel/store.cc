/*
 * Hands out one shared metric object per check, kind, title and subtitle, creating it on first
 * request. The kind methods pass getOrCreate a function that builds the record; it runs only after
 * a failed lookup and under the same lock, so two threads asking for one new metric get the same
 * object. Statistics follow the same path in their own map under their own mutex. Walks run their
 * callbacks with the mutex held, so a slow callback delays callers that need that map.
 */
#include "vandrel/store.h"

#include <algorithm>

#include "platform/log/logger.h"

namespace vorlap::vandrel {

namespace {
constexpr char kMetricSeparator = ',';  // "title,subtitle"
constexpr char kStatsSeparator = ' ';   // "item0 item1"
}  // namespace

Store::Store(const Clocks& clocks) : clocks_(clocks) {}

std::unique_ptr<Store> NewStore(const Clocks& clocks) {
  return std::make_unique<Store>(clocks);
}

void Store::Reset() {
  // Swapped out under the locks, destroyed after them.
  CheckMap old_metrics;
  CheckMap old_stats;
  {
    MutexLock metrics_lock(metrics_mu_);
    MutexLock stats_lock(stats_mu_);
    old_metrics.swap(metrics_);
    // Has to be cleared together with metrics_, because MetricCount returns it without looking at
    // the lists.
    metric_count_ = 0;
    old_stats.swap(stats_);
    // The blocks being filled go with the metrics in them.
    blocks_.gauges.Release();
    blocks_.rates.Release();
    blocks_.strings.Release();
    blocks_.states.Release();
    blocks_.timestamps.Release();
    // Counted once the maps are empty; the release order pairs with the acquire load in
    // ResetCount, which reads the number without a lock.
    resets_.fetch_add(1, std::memory_order_release);
  }
}

CheckIndex& Store::checkIndex(CheckMap& map, std::string_view check, bool stats) {
  auto it = map.find(check);
  // Looked up by view first, so a std::string is built only for a new check. The reference
  // returned stays valid when the map later grows, since unordered_map does not move its elements.
  if (it == map.end()) {
    it = map.try_emplace(std::string(check), stats ? kStatsSeparator : kMetricSeparator, stats).first;
  }
  return it->second;
}

template <typename Kind, typename Make>
std::shared_ptr<Kind> Store::getOrCreate(std::string_view check, MetricType type, std::string_view title,
                                         std::string_view subtitle, std::string_view kind_name, Make&& make) {
  MutexLock lock(metrics_mu_);
  if (const auto it = metrics_.find(check); it != metrics_.end()) {
    if (const std::shared_ptr<Identifiable>* found = it->second.Find(type, title, subtitle)) {
      // The kind is part of the key, and only this function, with its one
      // pairing of kind and type, inserts into these lists.
      return std::static_pointer_cast<Kind>(*found);
    }
  }
  Result<std::shared_ptr<Kind>> created = make();
  // Tested before checkIndex is called, because that would add the check: a title refused for a
  // new check "db" leaves no "db" entry and the count unchanged.
  if (!created.ok()) {
    VLOG_ERROR().Err(created.error()).Msgf("Cannot add Vandrel {} metric", kind_name);
    return nullptr;
  }
  std::shared_ptr<Kind> metric = std::move(*created);
  checkIndex(metrics_, check, /*stats=*/false).Insert(metric);
  ++metric_count_;
  VLOG_DEBUG().Msgf("Added Vandrel {} metric {}", kind_name, metric->GetTitle());
  return metric;
}

namespace {

// What the kind constructors (NewGauge, NewRate, ...) make, with the same
// name check, made in the store's blocks of that kind. Called by
// getOrCreate's `make`, under metrics_mu_ (the analysis does not follow a
// lock into a lambda).
template <typename Kind, typename... Args>
Result<std::shared_ptr<Kind>> newInBlocks(MetricBlocks<Kind>& blocks, std::string_view title,
                                          std::string_view subtitle, Args... args) {
  // A refused name returns before Make, so it uses no place in a block.
  if (Error err = CheckMetricNames(title, subtitle)) return err;
  return blocks.Make(title, subtitle, args...);
}

}  // namespace

std::shared_ptr<GaugeMetric> Store::Gauge(std::string_view check, std::string_view title, std::string_view subtitle) {
  // Capturing by reference works because getOrCreate calls the function before it returns and does
  // not keep it. MetricGauge is given twice and must agree: here it goes into the record, below it
  // is the lookup key.
  const auto make = [&]() VORLAP_NO_THREAD_SAFETY_ANALYSIS {
    return newInBlocks(blocks_.gauges, title, subtitle, MetricGauge);
  };
  return getOrCreate<GaugeMetric>(check, MetricGauge, title, subtitle, "gauge", make);
}

std::shared_ptr<RateMetric> Store::Rate(std::string_view check, std::string_view title, std::string_view subtitle) {
  const auto make = [&]() VORLAP_NO_THREAD_SAFETY_ANALYSIS { return newInBlocks(blocks_.rates, title, subtitle); };
  return getOrCreate<RateMetric>(check, MetricRate, title, subtitle, "rate", make);
}

std::shared_ptr<StringMetric> Store::String(std::string_view check, std::string_view title, std::string_view subtitle) {
  const auto make = [&]() VORLAP_NO_THREAD_SAFETY_ANALYSIS {
    return newInBlocks(blocks_.strings, title, subtitle, MetricString);
  };
  return getOrCreate<StringMetric>(check, MetricString, title, subtitle, "string", make);
}

std::shared_ptr<StateMetric> Store::State(std::string_view check, std::string_view title, std::string_view subtitle) {
  const auto make = [&]() VORLAP_NO_THREAD_SAFETY_ANALYSIS {
    return newInBlocks(blocks_.states, title, subtitle, MetricState);
  };
  return getOrCreate<StateMetric>(check, MetricState, title, subtitle, "state", make);
}

std::shared_ptr<TimestampMetric> Store::Timestamp(std::string_view check, std::string_view title,
                                                  std::string_view subtitle) {
  const auto make = [&]() VORLAP_NO_THREAD_SAFETY_ANALYSIS {
    return newInBlocks(blocks_.timestamps, title, subtitle, MetricTimestamp);
  };
  return getOrCreate<TimestampMetric>(check, MetricTimestamp, title, subtitle, "timestamp", make);
}

std::shared_ptr<HistogramMetric> Store::Histogram(std::string_view check, std::string_view title,
                                                  std::chrono::nanoseconds interval) {
  // Histograms share the map and the count with the single-value kinds, but are made by
  // NewHistogram and not in blocks_, so Reset has no block to release for them.
  return getOrCreate<HistogramMetric>(check, MetricHistogram, title, {}, "histogram",
                                      [&] { return NewHistogram(title, interval, clocks_); });
}

std::shared_ptr<StatsMetric> Store::Stats(std::string_view check, std::string_view title, std::string_view subtitle,
                                          std::chrono::nanoseconds interval) {
  MutexLock lock(stats_mu_);
  if (const auto it = stats_.find(check); it != stats_.end()) {
    if (const std::shared_ptr<Identifiable>* found = it->second.Find(MetricStats, title, subtitle)) {
      return std::static_pointer_cast<StatsMetric>(*found);
    }
  }
  // There is no failure branch, as newStats checks no names. metric_count_ is left alone because
  // it covers metrics_ only.
  auto metric = StatsMetric::newStats(title, subtitle, interval, clocks_);
  checkIndex(stats_, check, /*stats=*/true).Insert(metric);
  VLOG_DEBUG().Msgf("Added Vandrel stats {} {}", title, subtitle);
  return metric;
}

Store::FoundMetric Store::FindMetric(std::string_view check, MetricType type,
                                     std::span<const std::string_view> titles) const {
  // Every stored metric has the identifier [title] or [title, subtitle] with a
  // non-empty subtitle, so only a wanted list of one or two texts can match,
  // and it names exactly one index key.
  std::string_view wanted[2];
  std::size_t n = 0;
  // Empty texts are skipped and the rest move up: {"", "cpu", "load"} gives wanted = {"cpu",
  // "load"} and n = 2. A third non-empty text ends the search before the lock is taken.
  for (std::string_view t : titles) {
    if (t.empty()) continue;
    if (n == 2) return {};
    wanted[n++] = t;
  }
  if (n == 0) return {};
  MutexLock lock(metrics_mu_);
  const auto it = metrics_.find(check);
  if (it == metrics_.end()) return {};
  std::size_t position = 0;
  if (!it->second.Position(type, wanted[0], n == 2 ? wanted[1] : std::string_view(), &position)) return {};
  // Position and list are read under one lock, so they agree here; a metric added later may shift
  // the place, as the list is sorted.
  return {position, it->second.List()[position]};
}

std::shared_ptr<StatsMetric> Store::FindStats(std::string_view check, std::span<const std::string_view> items) const {
  // Empty items are kept, unlike in FindMetric, because a statistics identifier has two items even
  // when the second is empty: {"a"} finds nothing, while {"a", ""} can match.
  if (items.size() != 2) return nullptr;
  MutexLock lock(stats_mu_);
  const auto it = stats_.find(check);
  if (it == stats_.end()) return nullptr;
  const std::shared_ptr<Identifiable>* found = it->second.Find(MetricStats, items[0], items[1]);
  return found == nullptr ? nullptr : std::static_pointer_cast<StatsMetric>(*found);
}

Store::MetricList Store::GetGenericMetrics(std::string_view check) const {
  MutexLock lock(metrics_mu_);
  const auto it = metrics_.find(check);
  // The copy is complete before the lock is released, so the caller can walk it without the lock;
  // the metrics in it are shared, not copied.
  return it == metrics_.end() ? MetricList() : it->second.List();
}

Store::MetricList Store::GetStats(std::string_view check) const {
  MutexLock lock(stats_mu_);
  const auto it = stats_.find(check);
  return it == stats_.end() ? MetricList() : it->second.List();
}

namespace {

template <typename Map>
Error forEach(const Map& map, const Store::MetricFunc& f) {
  std::vector<Error> errors;
  for (const auto& entry : map) {
    entry.second.ForEach([&](const std::shared_ptr<Identifiable>& m) {
      if (Error err = f(entry.first, m)) errors.push_back(std::move(err));
    });
  }
  return Error::Join(errors);
}

template <typename Map>
Error forAll(const Map& map, const Store::ListFunc& f) {
  std::vector<Error> errors;
  for (const auto& [check, index] : map) {
    if (Error err = f(check, index.List())) errors.push_back(std::move(err));
  }
  // Failures are gathered in walk order and then turned round: three checks failing in turn with
  // e1, e2 and e3 are joined as e3, e2, e1.
  std::reverse(errors.begin(), errors.end());
  return Error::Join(errors);
}

}  // namespace

Error Store::ForEachMetric(const MetricFunc& f) const {
  MutexLock lock(metrics_mu_);
  return forEach(metrics_, f);
}

Error Store::ForAllMetrics(const ListFunc& f) const {
  MutexLock lock(metrics_mu_);
  return forAll(metrics_, f);
}

Error Store::ForEachStat(const MetricFunc& f) const {
  MutexLock lock(stats_mu_);
  return forEach(stats_, f);
}

Error Store::ForAllStats(const ListFunc& f) const {
  MutexLock lock(stats_mu_);
  return forAll(stats_, f);
}

std::size_t Store::MetricCount() const {
  MutexLock lock(metrics_mu_);
  // A running total, so the call costs the same however many checks there are.
  return metric_count_;
}

}  // namespace vorlap::vandrel

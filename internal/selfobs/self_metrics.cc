/*
 * Turns what the scraper and the export queue report into two outputs: points on OpenTelemetry
 * instruments, and a status record that Status copies out. A scan's record is built without the
 * lock and swapped in under mu_, while the export callbacks update their instruments and the
 * record under mu_. Until UseMeter runs, the handles are default ones that record nothing; it then
 * seeds export counters from the record. The history and the daily wire bytes are rings indexed by
 * interval number modulo their length: callbacks move them on, and Status works out quiet
 * intervals itself.
 */
#include "internal/selfobs/self_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/scrapers/scan_report.h"

namespace vorlap::selfobs {

namespace {

using internal::scrapers::FileScanState;
using internal::scrapers::ScanFileRow;

otel::AttributeSet With(std::string_view key, std::string_view value, const std::string& trein) {
  return otel::AttributeSet{{key, value}, {"trein", trein}};
}

// The instruments' names are fixed and valid: creation cannot fail but on a
// no-op meter, whose handles record nothing.
template <typename T>
T Take(Result<T> r) {
  // A failed creation yields the same default handle the member held before UseMeter, so callers
  // need no check.
  return r ? std::move(*r) : T();
}

std::string_view StateName(FileScanState state) {
  switch (state) {
    case FileScanState::kRead:
      return "read";
    case FileScanState::kUnchanged:
      return "unchanged";
    case FileScanState::kOld:
      return "old";
    case FileScanState::kFailed:
      return "failed";
    case FileScanState::kStats:
      return "stats";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new state lacks its case.
  return "read";
}

Time TimeOfNanos(int64_t ns) {
  Time t;
  t.sec = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // sec is 0 and rest -1; the correction gives sec -1 and nsec 999999999, keeping nsec within 0 to
  // 999999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --t.sec;
  }
  t.nsec = static_cast<int32_t>(rest);
  return t;
}

}  // namespace

// options_ is declared first and so is initialized first; the other initializers read its trein
// and clocks. The order of drop_causes_ must match the by_cause arrays in UseMeter and OnExport,
// which are paired with it by index.
SelfMetrics::SelfMetrics(SelfMetricsOptions options)
    : options_(std::move(options)),
      trein_{{"trein", options_.trein}},
      state_read_(With("state", "read", options_.trein)),
      state_unchanged_(With("state", "unchanged", options_.trein)),
      state_old_(With("state", "old", options_.trein)),
      state_failed_(With("state", "failed", options_.trein)),
      state_stats_(With("state", "stats", options_.trein)),
      lines_accepted_(With("result", "accepted", options_.trein)),
      lines_rejected_(With("result", "rejected", options_.trein)),
      scan_completed_(With("result", "completed", options_.trein)),
      scan_failed_(With("result", "failed", options_.trein)),
      delivered_(With("result", "delivered", options_.trein)),
      buffered_(With("result", "buffered", options_.trein)),
      failed_(With("result", "failed", options_.trein)),
      dropped_set_(With("result", "dropped", options_.trein)),
      drop_causes_{With("cause", "disk_size", options_.trein), With("cause", "memory_size", options_.trein),
                   With("cause", "age", options_.trein), With("cause", "lost", options_.trein)},
      status_(options_.identity),
      wire_start_(options_.clocks->Monotonic()) {
  if (options_.read_interval > std::chrono::nanoseconds::zero()) {
    // One hour of points, each one read interval or at least 10 s.
    constexpr std::chrono::nanoseconds kSpan = std::chrono::hours(1);
    // An hour divided by 360 is 10 s, so a read interval of 1 s gets 10 s buckets, and one of 60 s
    // keeps its own width.
    history_width_ = std::max<std::chrono::nanoseconds>(options_.read_interval, kSpan / 360);
    // Rounds up so the ring covers the full hour: intervals of 7 minutes need 9 points, not 8. An
    // interval longer than an hour still gets one point.
    history_.resize(static_cast<size_t>((kSpan + history_width_ - std::chrono::nanoseconds(1)) / history_width_));
    history_start_ = options_.clocks->Monotonic();
    // HistoryNow starts only intervals after number 0, so the first one is marked here.
    history_[0].known = true;
  }
}

void SelfMetrics::UseMeter(const otel::Meter& m) {
  scan_duration_ =
      Take(m.CreateFloat64Gauge("vorlap.scan.duration", "Wall time of the last completed spool scan", "s"));
  scan_runs_ = Take(m.CreateInt64Counter("vorlap.scan.runs", "Spool scans by outcome", "{scan}"));
  // Adding zero creates both series, so the first failed scan shows as a rise from 0.
  scan_runs_.Add(0, scan_completed_);
  scan_runs_.Add(0, scan_failed_);
  scan_files_ = Take(m.CreateInt64Gauge("vorlap.scan.files", "Spool files by outcome in the last scan", "{file}"));
  spool_lines_ = Take(m.CreateInt64Counter("vorlap.spool.lines", "Metric lines parsed since start", "{line}"));
  file_age_ = Take(m.CreateFloat64Gauge("vorlap.spool.file.age",
                                        "Seconds from the spool file's last modification to the last scan", "s"));
  metrics_ = Take(m.CreateInt64Gauge("vorlap.metrics", "Metrics the service exports from the spool", "{metric}"));
  // The handles above belong to the scraper's thread, which has not started yet. Those below can
  // be in use by an export callback at this moment, so they are replaced under the lock.
  MutexLock lock(mu_);
  collections_ =
      Take(m.CreateInt64Counter("vorlap.export.collections", "Outcome of each collection's export", "{collection}"));
  last_success_ =
      Take(m.CreateFloat64Gauge("vorlap.export.last_success", "Unix time of the last delivered export", "s"));
  rejected_points_ = Take(m.CreateInt64Counter("vorlap.export.rejected_points",
                                               "Points the collector refused in partial successes", "{point}"));
  // Carries over what was counted while the handle recorded nothing. Later calls add only their
  // own increments, so the counter keeps pace with the status total.
  rejected_points_.Add(status_.export_side.rejected_points, trein_);
  // Without a success there is no point at all, since a 0 would read as a delivery in 1970.
  if (status_.export_side.last_success) {
    const Time t = *status_.export_side.last_success;
    last_success_.Record(static_cast<double>(t.sec) + t.nsec / 1e9, trein_);
  }
  // Every outcome from the start, so a collector sees the series before the
  // first of each happens.
  for (const otel::AttributeSet* a : {&delivered_, &buffered_, &failed_, &dropped_set_}) collections_.Add(0, *a);
  made_ = Take(m.CreateInt64Counter("vorlap.export.made", "Collections made and handed to the export queue",
                                    "{collection}"));
  made_.Add(status_.export_side.made, trein_);
  dropped_ = Take(m.CreateInt64Counter("vorlap.export.dropped", "Collections dropped, by cause", "{collection}"));
  const qv_health::StatusExport& e = status_.export_side;
  // Same order as drop_causes_: disk size, memory size, age, lost.
  const int64_t by_cause[] = {e.dropped_disk_size, e.dropped_memory_size, e.dropped_age, e.dropped_lost};
  for (size_t i = 0; i < drop_causes_.size(); ++i) dropped_.Add(by_cause[i], drop_causes_[i]);
  wire_bytes_ = Take(m.CreateInt64Counter("vorlap.export.wire.bytes",
                                          "Bytes the exports put on the wire, after compression", "By"));
  wire_bytes_.Add(status_.export_side.wire.bytes, trein_);
  queue_collections_ = Take(
      m.CreateInt64Gauge("vorlap.export.queue.collections", "Collections waiting to be delivered", "{collection}"));
  queue_bytes_ = Take(m.CreateInt64Gauge("vorlap.export.queue.bytes", "Encoded bytes waiting to be delivered", "By"));
  queue_oldest_ = Take(
      m.CreateFloat64Gauge("vorlap.export.queue.oldest_age", "How long the oldest waiting collection waited", "s"));
  duplicates_ = Take(m.CreateInt64Counter("vorlap.export.duplicates",
                                          "Requests sent again after an attempt that timed out", "{request}"));
  catching_up_ = Take(m.CreateInt64Gauge("vorlap.export.catching_up", "1 while a backlog is being caught up", "1"));
  RecordQueue(status_.export_side.queue);
}

void SelfMetrics::RecordQueue(const qv_health::StatusQueue& q) {
  queue_collections_.Record(q.collections, trein_);
  queue_bytes_.Record(q.bytes, trein_);
  // An empty queue has no oldest record; writing 0 replaces the last age, which the gauge would
  // otherwise go on showing.
  queue_oldest_.Record(q.oldest_age_seconds.value_or(0), trein_);
  // q.duplicates is a running total but the counter takes increments. Totals of 2 and then 5 add 2
  // and then 3.
  duplicates_.Add(q.duplicates - duplicates_recorded_, trein_);
  duplicates_recorded_ = q.duplicates;
  // Compares with the text OnExport stores from QueueStateName, so a change to that name must be
  // made here too.
  catching_up_.Record(q.state == "catching_up" ? 1 : 0, trein_);
}

// Runs on the scraper's thread, the sole user of the scan instruments, age_points_ and
// spare_files_. That is why only the final hand-over to status_ takes mu_.
void SelfMetrics::OnScan(const internal::scrapers::ScanReport& report, std::chrono::nanoseconds duration,
                         size_t metrics) {
  const uint64_t scan = report.number;
  const internal::scrapers::ScanCounts& counts = report.counts;
  const double seconds = std::chrono::duration<double>(duration).count();

  scan_duration_.Record(seconds, trein_);
  scan_runs_.Add(1, scan_completed_);
  scan_files_.Record(counts.read, state_read_);
  scan_files_.Record(counts.unchanged, state_unchanged_);
  scan_files_.Record(counts.old, state_old_);
  scan_files_.Record(counts.failed, state_failed_);
  scan_files_.Record(counts.stats, state_stats_);
  metrics_.Record(static_cast<int64_t>(metrics), trein_);

  int64_t accepted = 0;
  int64_t rejected = 0;
  size_t aged = 0;
  // Filled into the vector the status held before the last scan, so its
  // capacity (and its strings' buffers) are reused.
  std::vector<qv_health::StatusFile> files = std::move(spare_files_);
  // Elements that survive the resize still hold another scan's values, so the loop must assign or
  // reset each field it publishes.
  files.resize(report.files.size());
  for (size_t i = 0; i < report.files.size(); ++i) {
    const ScanFileRow& f = report.files[i];
    // Only a file read in this scan adds to the counters. An unchanged file's row still goes into
    // the status with its line counts, and adding those again at each scan would count the same
    // lines twice.
    if (f.read) {
      accepted += f.lines_accepted;
      rejected += f.lines_rejected;
    }
    qv_health::StatusFile& s = files[i];
    s.name = f.name;
    s.state = StateName(f.state);
    s.lines_accepted = f.lines_accepted;
    s.lines_rejected = f.lines_rejected;
    s.last_rejected_line = f.last_rejected_line;
    s.last_rejected_reason = f.last_rejected_reason;
    s.last_error = f.last_error;
    // Without a status there is no age. The entry's scan number is then left as it was, which lets
    // the sweep after the loop remove its point.
    if (!f.status) {
      s.size.reset();
      s.age_seconds.reset();
      continue;
    }
    const double age = static_cast<double>(f.status->age.count()) / 1e9;
    s.size = f.status->size;
    s.age_seconds = age;
    AgePoint& point = age_points_[f.name];
    // Binding builds the attribute set once per file; later scans record through the held point
    // without building it again.
    if (!point.point.held()) {
      point.point.Bind(file_age_, With("file", f.name, options_.trein), age);
    } else {
      point.point.Record(age);
    }
    point.scan = scan;
    // Each file counted here has an entry stamped with this scan. If the map holds as many
    // entries, none is left over and the sweep is skipped; with 3 entries and 2 files aged, the
    // unstamped one is erased. This needs a different report number for each scan.
    ++aged;
  }
  // A file no longer listed (or whose status is unknown) loses its point.
  if (aged != age_points_.size()) {
    // Erasing releases the held point.
    std::erase_if(age_points_, [&](const auto& entry) { return entry.second.scan != scan; });
  }
  spool_lines_.Add(accepted, lines_accepted_);
  spool_lines_.Add(rejected, lines_rejected_);

  qv_health::StatusScan s;
  s.start = TimeOfNanos(report.start_ns);
  s.duration_seconds = seconds;
  s.read = counts.read;
  s.unchanged = counts.unchanged;
  s.old = counts.old;
  s.failed = counts.failed;
  s.stats = counts.stats;
  {
    // Everything is prepared by now, so Status callers wait only for a few assignments and a swap.
    MutexLock lock(mu_);
    status_.scan = s;
    status_.scan_failure.reset();
    status_.files.swap(files);
    // Pairs with the acquire load in StatusGeneration. A reader that sees the new number and then
    // calls Status gets at least this change, as both happen under mu_.
    generation_.fetch_add(1, std::memory_order_release);
  }
  // After the swap this is the previous scan's vector, so two vectors take turns between the
  // status and the spare.
  spare_files_ = std::move(files);
}

void SelfMetrics::OnScanFailed(const Error& error) {
  scan_runs_.Add(1, scan_failed_);
  const Time now = TimeFromUnixNanos(options_.clocks->WallNanos());
  MutexLock lock(mu_);
  // The number rises before the record changes, but Status needs mu_ and so waits until the change
  // is complete.
  generation_.fetch_add(1, std::memory_order_release);
  // Only the first failure of a run sets the time. Two failures 60 s apart keep the first time and
  // count 2, until OnScan clears the entry. The last completed scan and its files stay in the
  // record.
  if (!status_.scan_failure) status_.scan_failure = qv_health::StatusScanFailure{now, 0, {}};
  ++status_.scan_failure->failed_scans;
  status_.scan_failure->error = error.message();
}

// The pointer is into history_, which keeps its size after construction; use it only while mu_ is
// held.
qv_health::StatusHistoryPoint* SelfMetrics::HistoryNow() {
  if (history_.empty()) return nullptr;
  const int64_t n = static_cast<int64_t>(history_.size());
  // Whole widths since the start: with 60 s intervals, 186 s is interval 3.
  const int64_t now = (options_.clocks->Monotonic() - history_start_) / history_width_;
  if (now > history_newest_) {
    // The intervals passed start with what waited at the end of the last.
    const int64_t waiting = history_waiting_;
    // Starts at most n intervals, so each slot is written once however long the silence. With n =
    // 60, moving from interval 3 to 123 fills 64 to 123. Each slot reused loses its point from a
    // full ring earlier.
    for (int64_t k = std::max(history_newest_ + 1, now - n + 1); k <= now; ++k) {
      history_[k % n] = qv_health::StatusHistoryPoint{.known = true, .waiting = waiting};
    }
    history_newest_ = now;
  }
  return &history_[history_newest_ % n];
}

// One report may carry drops, a queue snapshot, a clock step and an outcome, in any mix. The
// outcome comes last because its branches return early.
void SelfMetrics::OnExport(const otel::ExportReport& report) {
  const Time now = TimeFromUnixNanos(options_.clocks->WallNanos());
  MutexLock lock(mu_);
  generation_.fetch_add(1, std::memory_order_release);
  if (qv_health::StatusHistoryPoint* h = HistoryNow()) {
    h->dropped += static_cast<int64_t>(report.dropped_collections);
    if (report.outcome == otel::CollectionOutcome::kDelivered) h->delivered += static_cast<int64_t>(report.collections);
    // Here an outage is an attempt that failed without settling its collections, or a queue that
    // is retrying.
    if (!report.outcome && report.error) h->outage = true;
    if (report.queue) {
      // Must follow HistoryNow, which fills the intervals passed with the earlier value.
      history_waiting_ = static_cast<int64_t>(report.queue->collections);
      // Keeps the peak: an interval that sees 1, then 3, then 0 waiting shows 3.
      h->waiting = std::max(h->waiting, history_waiting_);
      if (report.queue->state == otel::QueueState::kRetrying) h->outage = true;
    }
    // Later reports may repeat the same step, so its wall time tells whether it was already
    // marked.
    if (report.clock_step && report.clock_step->first != last_step_seen_) {
      last_step_seen_ = report.clock_step->first;
      h->clock_step = true;
    }
  }
  if (report.dropped_collections > 0) collections_.Add(static_cast<int64_t>(report.dropped_collections), dropped_set_);
  qv_health::StatusExport& e = status_.export_side;
  e.dropped += static_cast<int64_t>(report.dropped_collections);
  int64_t* const by_cause[] = {&e.dropped_disk_size, &e.dropped_memory_size, &e.dropped_age, &e.dropped_lost};
  for (size_t i = 0; i < drop_causes_.size(); ++i) {
    const auto n = static_cast<int64_t>(report.dropped_by_cause[i]);
    if (n == 0) continue;
    *by_cause[i] += n;
    dropped_.Add(n, drop_causes_[i]);
  }
  if (report.queue) {
    const otel::QueueSnapshot& q = *report.queue;
    e.queue.collections = static_cast<int64_t>(q.collections);
    e.queue.bytes = static_cast<int64_t>(q.bytes);
    e.queue.oldest_age_seconds.reset();
    if (q.oldest_wait) e.queue.oldest_age_seconds = std::chrono::duration<double>(*q.oldest_wait).count();
    e.queue.duplicates = static_cast<int64_t>(q.duplicates);
    e.queue.state = std::string(otel::QueueStateName(q.state));
    // Status adds the time since this moment to the reported age. It is monotonic, so a wall clock
    // step does not distort the age.
    queue_seen_ = options_.clocks->Monotonic();
    RecordQueue(e.queue);
  }
  if (report.clock_step) {
    const auto [at, step] = *report.clock_step;
    e.clock_step = qv_health::StatusClockStep{Time{at / 1'000'000'000, static_cast<int32_t>(at % 1'000'000'000)},
                                              static_cast<double>(step) / 1e9};
  }
  const auto n = static_cast<int64_t>(report.collections);
  if (!report.outcome) {
    // A failed attempt; the records wait for the next.
    if (report.error) {
      // A report with neither outcome nor error, such as a bare queue update, leaves the failure
      // count alone.
      e.last_error = report.error.message();
      ++e.consecutive_failures;
    }
    return;
  }
  switch (*report.outcome) {
    case otel::CollectionOutcome::kDelivered:
      collections_.Add(n, delivered_);
      last_success_.Record(static_cast<double>(now.sec) + now.nsec / 1e9, trein_);
      e.delivered += n;
      e.last_success = now;
      e.last_error.clear();
      e.consecutive_failures = 0;
      return;
    case otel::CollectionOutcome::kBuffered:
      // Leaves last_error and consecutive_failures as they are, since buffering settles nothing
      // yet.
      collections_.Add(n, buffered_);
      e.buffered += n;
      return;
    case otel::CollectionOutcome::kFailed:
      collections_.Add(n, failed_);
      e.failed += n;
      e.last_error = report.error.message();
      ++e.consecutive_failures;
      return;
  }
}

void SelfMetrics::OnPartialSuccess(int64_t rejected_points, std::string_view message) {
  MutexLock lock(mu_);
  rejected_points_.Add(rejected_points, trein_);
  status_.export_side.rejected_points += rejected_points;
  status_.export_side.partial_success =
      message.empty() ? fmt::format("{} points rejected", rejected_points) : std::string(message);
}

void SelfMetrics::OnCollectionMade() {
  MutexLock lock(mu_);
  generation_.fetch_add(1, std::memory_order_release);
  ++status_.export_side.made;
  made_.Add(1, trein_);
  if (qv_health::StatusHistoryPoint* h = HistoryNow()) ++h->made;
}

int64_t SelfMetrics::WireQuarterNow() {
  constexpr std::chrono::minutes kQuarter(15);
  const int64_t now = (options_.clocks->Monotonic() - wire_start_) / kQuarter;
  // Clears the quarters passed since the last call, at most one full turn. From quarter 8 to
  // quarter 100 it clears 9 to 100; quarter 96 shares slot 0 with quarter 0, whose bytes drop out
  // there.
  for (int64_t k = std::max(wire_newest_ + 1, now - kWireQuarters + 1); k <= now; ++k) {
    wire_quarters_[static_cast<size_t>(k % kWireQuarters)] = 0;
  }
  wire_newest_ = std::max(wire_newest_, now);
  return wire_newest_;
}

void SelfMetrics::OnWireBytes(uint64_t bytes) {
  const auto n = static_cast<int64_t>(bytes);
  MutexLock lock(mu_);
  generation_.fetch_add(1, std::memory_order_release);
  status_.export_side.wire.bytes += n;
  // The call in the index clears stale slots before the bytes are added.
  wire_quarters_[static_cast<size_t>(WireQuarterNow() % kWireQuarters)] += n;
  wire_bytes_.Add(n, trein_);
}

qv_health::ServiceStatus SelfMetrics::Status() const {
  MutexLock lock(mu_);
  qv_health::ServiceStatus s = status_;
  if (!history_.empty()) {
    // Oldest first, up to the interval in progress (which may have begun
    // since the last report: the intervals in between held what waited).
    const int64_t n = static_cast<int64_t>(history_.size());
    // Being const, this cannot move the ring on as HistoryNow does, so it computes the current
    // interval and fills the gap in the copy.
    const int64_t now =
        std::max(history_newest_, static_cast<int64_t>((options_.clocks->Monotonic() - history_start_) / history_width_));
    s.history.interval_seconds = std::chrono::duration<double>(history_width_).count();
    s.history.points.resize(static_cast<size_t>(n));
    const int64_t waiting = history_waiting_;
    for (int64_t k = now - n + 1, i = 0; k <= now; ++k, ++i) {
      qv_health::StatusHistoryPoint& p = s.history.points[static_cast<size_t>(i)];
      if (k < 0) continue;  // before the start
      // Slot k % n holds interval k only for the last n intervals up to history_newest_; outside
      // that range it belongs to another interval.
      if (k <= history_newest_ && k > history_newest_ - n) {
        p = history_[k % n];
      } else {
        p = qv_health::StatusHistoryPoint{.known = true, .waiting = waiting};
      }
    }
  }
  // Bytes on the wire in the last day: the last 96 quarter hours (the one in
  // progress included) once the service ran that long, else since start.
  {
    constexpr std::chrono::nanoseconds kDay = std::chrono::hours(24);
    const std::chrono::nanoseconds ran = options_.clocks->Monotonic() - wire_start_;
    qv_health::StatusWire& w = s.export_side.wire;
    if (ran < kDay) {
      w.bytes_last_day = w.bytes;
      w.window_seconds = std::chrono::duration<double>(ran).count();
    } else {
      const int64_t now = ran / std::chrono::minutes(15);
      w.bytes_last_day = 0;
      // Stops at wire_newest_ because later quarters had no bytes and their slots still hold old
      // ones. At quarter 220 with the newest at 100, the range 125 to 100 is empty and the sum
      // stays 0.
      for (int64_t k = std::max<int64_t>(0, now - kWireQuarters + 1); k <= std::min(now, wire_newest_); ++k) {
        if (k > wire_newest_ - kWireQuarters) w.bytes_last_day += wire_quarters_[static_cast<size_t>(k % kWireQuarters)];
      }
      w.window_seconds = std::chrono::duration<double>(kDay).count();
    }
  }
  // The oldest record has waited on since the queue last reported.
  if (s.export_side.queue.oldest_age_seconds) {
    *s.export_side.queue.oldest_age_seconds +=
        std::chrono::duration<double>(options_.clocks->Monotonic() - queue_seen_).count();
  }
  return s;
}

}  // namespace vorlap::selfobs

#include "platform/otel/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vorlap::otel {

RequestRetry::RequestRetry(RetrySettings settings, uint64_t seed)
    : settings_(settings), rng_(static_cast<std::minstd_rand::result_type>(seed != 0 ? seed : std::random_device{}())) {}

std::chrono::nanoseconds RequestRetry::Backoff(int attempt) {
  const double max = static_cast<double>(settings_.max_interval.count());
  double base = static_cast<double>(settings_.initial_interval.count());
  for (int i = 0; i < attempt; ++i) base = std::min(base * settings_.multiplier, max);
  base = std::min(base, max);
  if (settings_.randomization > 0) {
    std::uniform_real_distribution<double> spread(1 - settings_.randomization, 1 + settings_.randomization);
    base *= spread(rng_);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(base));
}

AttemptOutcome RequestRetry::Send(MetricExporter& transport, std::string_view request, bool gzip_member,
                                  Clocks::MonoTime deadline, std::stop_token cancel) {
  const Clocks::MonoTime start = SystemClocks().Monotonic();
  for (int attempt = 0;; ++attempt) {
    AttemptOutcome out =
        gzip_member ? transport.AttemptGzip(request, deadline, cancel) : transport.Attempt(request, deadline, cancel);
    if (out.result != AttemptResult::kRetryable || cancel.stop_requested() || !settings_.enabled) return out;
    const std::chrono::nanoseconds delay =
        std::max(Backoff(attempt), out.retry_after.value_or(std::chrono::nanoseconds::zero()));
    const Clocks::MonoTime now = SystemClocks().Monotonic();
    if (now - start + delay > settings_.max_elapsed) {
      out.error = Error::Wrap(out.error, "max retry time elapsed: %w");
      return out;
    }
    if (now + delay >= deadline) {
      out.error = Error::Wrap(out.error, "context deadline exceeded: %w");
      return out;
    }
    (void)SystemClocks().SleepUntil(cancel, SystemClocks().Monotonic() + delay);
    if (cancel.stop_requested()) {
      out.error = Error::Wrap(out.error, "export cancelled: %w");
      return out;
    }
  }
}

namespace {

// While catching up, requests are spaced so that an instance sends at most
// this many times its steady rate (its live requests included).
constexpr int kCatchUpRateFactor = 4;

}  // namespace

Sender::Sender(MetricExporter& transport, Backlog& backlog, const ExportQueueOptions& options)
    : transport_(transport),
      backlog_(backlog),
      options_(options),
      clocks_(*options.clocks),
      request_retry_(options.request_retry, options.seed),
      request_size_(options.min_request_bytes, options.request_timeout),
      request_bytes_(request_size_.bytes()),
      rng_(options.seed != 0 ? options.seed : std::random_device{}()) {}

Sender::~Sender() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

void Sender::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void Sender::Wake() {
  {
    MutexLock lock(mu_);
    ++generation_;
  }
  wake_.notify_all();
}

void Sender::OnClockStep() {
  MutexLock lock(mu_);
  ClockStepped();
}

void Sender::ClockStepped() {
  reset_connection_ = true;
  if (sending_ && (failing_ || clocks_.Monotonic() - send_started_ >= std::chrono::seconds(1))) {
    // The request in flight carries the old times and the collector has not
    // answered it (or is failing): it is tried again at once, with the times
    // corrected. A request the collector answers promptly is left to finish.
    request_cancel_.request_stop();
    step_cancelled_ = true;
  }
}

void Sender::HoldForBenchmark() {
  MutexLock lock(mu_);
  failing_ = true;
  next_attempt_ = clocks_.Monotonic() + std::chrono::hours(1);
  backlog_.SetFailing(/*failing=*/true, {});
  Publish();
}

void Sender::Notify(std::vector<ExportReport>& reports) { NotifyObserver(options_.observer, reports); }

std::chrono::nanoseconds Sender::RandomPart(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return d;
  std::uniform_int_distribution<int64_t> dist(0, d.count());
  return std::chrono::nanoseconds(dist(rng_));
}

std::chrono::nanoseconds Sender::Backoff() {
  auto d = options_.retry_initial;
  for (int i = 1; i < failures_ && d < options_.retry_max; ++i) d *= 2;
  d = std::min(d, options_.retry_max);
  return d / 2 + RandomPart(d / 2);
}

void Sender::Loop(std::stop_token stop) {
  std::vector<ExportReport> reports;
  MutexLock lock(mu_);
  while (true) {
    const MonoTime now = clocks_.Monotonic();
    std::optional<int64_t> step;
    backlog_.Maintain(reports, &step);
    if (step) ClockStepped();
    Publish();
    if (!reports.empty()) {
      lock.Unlock();
      Notify(reports);
      lock.Lock();
      continue;
    }
    const bool has_work = backlog_.HasWork();
    if (stopping_ && (!has_work || failing_ || (stop_deadline_ && now >= *stop_deadline_))) break;
    if (stop.stop_requested()) break;

    const bool retry_due = now >= next_attempt_;
    // A stop sends what waits without pacing, until its deadline.
    const bool backlog_due = !catching_up_ || stopping_ || now >= next_catch_up_send_;
    std::optional<Batch> batch;
    if (has_work && retry_due) batch = backlog_.Take(backlog_due, request_bytes_.load());
    if (!batch) {
      // Nothing to send now: sleep until a retry or a paced send is due, the
      // oldest fresh record is due on disk, or something new arrives.
      MonoTime wake = now + options_.interval;
      if (has_work) {
        if (!retry_due) wake = std::min(wake, next_attempt_);
        if (!backlog_due) wake = std::min(wake, next_catch_up_send_);
      }
      if (std::optional<MonoTime> spill = backlog_.NextSpill()) wake = std::min(wake, *spill);
      if (stop_deadline_) wake = std::min(wake, *stop_deadline_);
      const uint64_t seen = generation_;
      waiting_ = true;
      wait_until_ = std::max(wake, now + std::chrono::milliseconds(1));
      wait_generation_ = seen;
      clocks_.WaitUntil(wake_, lock.native(), stop, wait_until_,
                        [&]() VORLAP_REQUIRES(mu_) { return generation_ != seen; });
      waiting_ = false;
      continue;
    }

    if (timed_out_last_) {
      ++duplicates_;
      timed_out_last_ = false;
    }
    ++requests_;
    sending_ = true;
    Publish();
    reports.push_back(StateReport());
    request_cancel_ = std::stop_source();
    send_started_ = clocks_.Monotonic();
    const std::stop_token cancel = request_cancel_.get_token();
    const bool reset = std::exchange(reset_connection_, false);
    lock.Unlock();
    Notify(reports);
    if (reset) transport_.ResetConnection();
    // What the drain rate counts: the bytes on the uplink (measured
    // unlocked; it may compress the request).
    if (options_.max_drain_rate > 0 && batch->backlog) {
      batch->wire_bytes =
          batch->gzip ? transport_.MemberWireBytes(batch->request) : transport_.WireBytes(batch->request);
    }
    AttemptOutcome outcome;
    const Clocks::MonoTime started = SystemClocks().Monotonic();
    {
      // A stop whose time is up cancels the request too.
      std::stop_callback on_stop(send_cancel_.get_token(), [this] { request_cancel_.request_stop(); });
      outcome =
          request_retry_.Send(transport_, batch->request, batch->gzip, started + options_.request_timeout, cancel);
    }
    const Clocks::MonoTime::duration took = SystemClocks().Monotonic() - started;
    lock.Lock();
    sending_ = false;
    if (!cancel.stop_requested()) LearnRequestSize(batch->raw_bytes, outcome, took);
    // A live collection that failed joins the backlog in its order.
    if (outcome.result == AttemptResult::kRetryable) backlog_.JoinBacklog(*batch);
    Complete(*batch, outcome, reports);
    if (step_cancelled_) {
      step_cancelled_ = false;
      next_attempt_ = clocks_.Monotonic();
      timed_out_last_ = false;
    }
    reports.push_back(StateReport());
  }
  exited_flag_ = true;
  lock.Unlock();
  Notify(reports);
  exited_.notify_all();
}

void Sender::Complete(Batch& batch, const AttemptOutcome& outcome, std::vector<ExportReport>& reports) {
  const MonoTime now = clocks_.Monotonic();
  const Error& err = outcome.error;
  if (outcome.result != AttemptResult::kRetryable) {
    // Delivered, or refused for good: either way the records are done (a
    // piece: the record once its last piece is).
    const BatchDone done = backlog_.Done(batch);
    if (!err) {
      delivered_records_ += done.records;
      if (failing_ || failures_ > 0) {
        // The collector is back: a backlog is caught up after a random part of
        // one interval, so a fleet does not come back all at once.
        if (backlog_.HasWork()) {
          catching_up_ = true;
          next_catch_up_send_ = now + RandomPart(options_.interval);
        }
      }
      failing_ = false;
      failures_ = 0;
      next_attempt_ = now;  // no back-off or hint outlives a success
      timed_out_last_ = false;
      backlog_.SetFailing(/*failing=*/false, {});
      if (done.finished > 0) {
        ExportReport rep;
        rep.outcome = CollectionOutcome::kDelivered;
        rep.collections = done.finished;
        reports.push_back(std::move(rep));
      }
    } else {
      failing_ = false;
      failures_ = 0;
      backlog_.SetFailing(/*failing=*/false, err);
      options_.warn(
          fmt::format("export: the collector refused {} collections ({} points) for good; they are "
                      "dropped: {}",
                      done.collections, done.points, err));
      refused_points_ += done.points;
      ExportReport rep;
      rep.outcome = CollectionOutcome::kFailed;
      rep.collections = std::max<uint64_t>(done.finished, 1);
      rep.error = err;
      reports.push_back(std::move(rep));
    }
  } else {
    // Retryable: everything stays; the next try waits a back-off.
    ++failures_;
    failing_ = true;
    timed_out_last_ = outcome.timed_out;
    catching_up_ = false;
    const std::chrono::nanoseconds wait =
        std::max(Backoff(), std::min(outcome.retry_after.value_or(std::chrono::nanoseconds::zero()),
                                     options_.max_retry_hint));
    // The next try connects afresh, rather than waiting on the transport's
    // own reconnect timers (which a stepped clock can hold up) or on a
    // connection that gave no answer in time (it may be silently dead).
    if (outcome.connection_failed || outcome.timed_out) reset_connection_ = true;
    next_attempt_ = now + wait;
    if (options_.report_failure) options_.report_failure(fmt::format("failed to upload metrics: {}", err));
    backlog_.SetFailing(/*failing=*/true, err);
    backlog_.Failed(batch, reports);
    ExportReport rep;
    rep.error = err;
    reports.push_back(std::move(rep));
  }
  if (catching_up_ && batch.backlog) {
    // Spaced so an instance sends at most a few times its steady rate, and
    // within max_drain_rate when one is set.
    auto gap = options_.interval / (kCatchUpRateFactor * static_cast<int64_t>(backlog_.parts_of_newest()));
    if (options_.max_drain_rate > 0) {
      const uint64_t wire = batch.wire_bytes > 0 ? batch.wire_bytes : batch.raw_bytes;
      gap = std::max(gap, std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(wire) * 1e9 /
                                                                        static_cast<double>(options_.max_drain_rate))));
    }
    next_catch_up_send_ = std::max(next_catch_up_send_, now + gap);
  }
  if (catching_up_ && !backlog_.HasBacklog()) catching_up_ = false;
  backlog_.AfterBatch(delivered_records_);
}

void Sender::LearnRequestSize(size_t sent, const AttemptOutcome& outcome, Clocks::MonoTime::duration took) {
  request_size_.Learn(sent, outcome.delivered(), outcome.timed_out,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(took), clocks_.Monotonic());
  request_bytes_ = request_size_.bytes();
}

QueueState Sender::State() const {
  return failing_ ? QueueState::kRetrying
         : catching_up_ ? QueueState::kCatchingUp
         : sending_     ? QueueState::kSending
                        : QueueState::kIdle;
}

ExportReport Sender::StateReport() const {
  ExportReport rep;
  QueueSnapshot s;
  backlog_.Fill(s, rep.clock_step);
  s.duplicates = duplicates_;
  s.state = State();
  rep.queue = s;
  return rep;
}

void Sender::Stop(MonoTime deadline) {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    stop_deadline_ = deadline;
    ++generation_;
    // While the collector fails, a stop waits for no try: what waits goes to
    // disk after.
    if (failing_ && sending_) request_cancel_.request_stop();
  }
  wake_.notify_all();
  {
    // Delivers what waits until the deadline; a request still in flight then
    // is cancelled (its records stay).
    MutexLock lock(mu_);
    if (thread_.joinable()) {
      clocks_.WaitUntil(exited_, lock.native(), {}, *stop_deadline_,
                        [&]() VORLAP_REQUIRES(mu_) { return exited_flag_; });
    }
    if (!exited_flag_) send_cancel_.request_stop();
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sender::Fill(QueueSnapshot& s) const {
  s.duplicates = published_duplicates_.load();
  s.state = published_state_.load();
}

void Sender::Publish() {
  published_duplicates_.store(duplicates_);
  published_state_.store(State());
}

void Sender::FillStats(ExportQueueStats& s) const {
  MutexLock lock(mu_);
  s.delivered_records = delivered_records_;
  s.requests = requests_;
  s.duplicates = duplicates_;
  s.dropped_points += refused_points_;
}

bool Sender::Quiet() const {
  MutexLock lock(mu_);
  // Asleep with nothing to wake it: no new collection since, and its wake-up
  // time still ahead.
  return waiting_ && wait_generation_ == generation_ && clocks_.Monotonic() < wait_until_;
}

}  // namespace vorlap::otel

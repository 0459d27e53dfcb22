// Sender: the export queue's delivery thread, the one home of when and what
// is sent. It takes requests from the Backlog (backlog.h) and sends each on
// the transport (MetricExporter::Attempt) within the export timeout, the
// retry rule below included; a request in flight is cancelled only when
// Stop's deadline passes (or a step of the wall clock makes its times
// wrong). A retryable failure keeps the records and waits an exponential
// back-off with jitter (at least what the collector asked for in RetryInfo,
// up to `max_retry_hint`); a success ends the wait. A request is sent again
// only after it failed or timed out; one sent again after a timeout counts
// as a duplicate. A timeout, or a failure to connect, makes the next attempt
// on a fresh connection. A permanent refusal drops its records with a
// warning naming the collector's answer.
//
// Request size: learnt from what the link carried (RequestSize,
// sender_request_size.h): it starts at `min_request_bytes` and grows while
// the link carries full-sized requests well within the timeout, so no
// request is sent too big for a thin link, and a fast one reaches the usual
// size within a few (merged from the first collection's small records); a
// request that timed out halves it. New collections are encoded at it,
// catch-up merging stays within it, and a larger record goes in pieces.
//
// Catch-up: when delivery succeeds again with a backlog waiting, its start
// is delayed by a random part of one interval, and requests while catching
// up are spaced so an instance sends at most about five times its steady
// rate (a fleet whose collector tier comes back at once does not flood it);
// `max_drain_rate` (bytes per second on the uplink) further bounds it.
//
// Thread-safety: the sender's own lock guards its state; it calls the
// backlog (whose lock comes after its own) and never holds its lock while
// sending or telling the observer. Wake, OnClockStep, Stop and the getters
// from any thread.
//
// The export retry rule: a request whose attempt failed in a way a later one
// may overcome is tried again after a back-off (from the settings' initial
// interval, growing by their multiplier up to their maximum, each spread at
// random by their randomization; at least what the collector asked for in
// RetryInfo), as long as the next try starts within the request's deadline
// and the settings' longest elapsed time. The sender of the export queue
// (export_queue.h) applies it to each request it sends; an exporter's own
// Send applies it where no queue is in front.
//
// RequestRetry owns its random source; one thread at a time uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>
#include <condition_variable>
#include <atomic>
#include <optional>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/otel/backlog.h"
#include "platform/otel/export_queue_types.h"
#include "platform/otel/metric_exporter.h"
#include "platform/otel/otlp_exporter_options.h"
#include "platform/otel/sender_request_size.h"
#include "platform/otel/transport.h"

namespace vorlap::otel {

class RequestRetry {
 public:
  // `seed` 0: a random one.
  explicit RequestRetry(RetrySettings settings, uint64_t seed = 0);

  // Attempts `request` on `transport` until an attempt is delivered or
  // refused for good, `cancel` is stopped, or no further try fits (the last
  // outcome's error then says why: "context deadline exceeded: ...", "max
  // retry time elapsed: ...", "export cancelled: ..."). Waits in real time.
  // `gzip_member`: `request` is a gzip member (MetricExporter::AttemptGzip).
  AttemptOutcome Send(MetricExporter& transport, std::string_view request, bool gzip_member, Clocks::MonoTime deadline,
                      std::stop_token cancel);

  // The wait before retry number `attempt` (0-based), spread at random.
  std::chrono::nanoseconds Backoff(int attempt);

  const RetrySettings& settings() const { return settings_; }

 private:
  RetrySettings settings_;
  std::minstd_rand rng_;
};

class Sender {
 public:
  using MonoTime = Clocks::MonoTime;

  // Not owned: all three must outlive the sender. Start starts the thread.
  Sender(MetricExporter& transport, Backlog& backlog, const ExportQueueOptions& options);
  ~Sender();
  void Start();

  // A new collection waits.
  void Wake() VORLAP_EXCLUDES(mu_);
  // The wall clock stepped (seen by the reader): a fresh connection, and a
  // request in flight that has not been answered is tried again at once.
  void OnClockStep() VORLAP_EXCLUDES(mu_);
  // The size new collections are encoded at.
  size_t request_bytes() const { return request_bytes_.load(); }
  // Delivers what waits until `deadline` (nothing while failing: then a
  // request in flight is cancelled), cancels a request still in flight
  // then, and returns once the thread has exited.
  void Stop(MonoTime deadline) VORLAP_EXCLUDES(mu_);
  // Benchmarks: the sender fails and waits an hour.
  void HoldForBenchmark() VORLAP_EXCLUDES(mu_);

  // Duplicates and state as last published by the sender's thread; takes
  // no lock (the reader's Export calls it).
  void Fill(QueueSnapshot& s) const;
  void FillStats(ExportQueueStats& s) const VORLAP_EXCLUDES(mu_);
  // Tests: the sender waits for time to pass or for a new collection.
  bool Quiet() const VORLAP_EXCLUDES(mu_);

 private:
  void Loop(std::stop_token stop) VORLAP_EXCLUDES(mu_);
  void Complete(Batch& batch, const AttemptOutcome& outcome, std::vector<ExportReport>& reports)
      VORLAP_REQUIRES(mu_);
  void LearnRequestSize(size_t sent, const AttemptOutcome& outcome, Clocks::MonoTime::duration took) VORLAP_REQUIRES(mu_);
  void ClockStepped() VORLAP_REQUIRES(mu_);
  ExportReport StateReport() const VORLAP_REQUIRES(mu_);
  QueueState State() const VORLAP_REQUIRES(mu_);
  // Publishes duplicates and state for Fill.
  void Publish() VORLAP_REQUIRES(mu_);
  void Notify(std::vector<ExportReport>& reports) VORLAP_EXCLUDES(mu_);
  std::chrono::nanoseconds Backoff() VORLAP_REQUIRES(mu_);
  std::chrono::nanoseconds RandomPart(std::chrono::nanoseconds d) VORLAP_REQUIRES(mu_);

  MetricExporter& transport_;
  Backlog& backlog_;
  const ExportQueueOptions& options_;
  const Clocks& clocks_;
  // The retry within one request's time; the sender's thread only.
  RequestRetry request_retry_;
  // The sender's thread only (Loop, under mu_).
  RequestSize request_size_ VORLAP_GUARDED_BY(mu_);
  // Learnt from what the link carried in time (LearnRequestSize), between
  // min_request_bytes and kMaxRequestBytes; read by the reader unlocked.
  std::atomic<size_t> request_bytes_;

  // Guards the members marked so. A stop_source is itself thread-safe:
  // send_cancel_ and request_cancel_ are replaced only by the sender, under it.
  mutable Mutex mu_;
  std::condition_variable_any wake_;    // the sender's waits
  std::condition_variable_any exited_;  // Stop waits for the sender
  uint64_t generation_ VORLAP_GUARDED_BY(mu_) = 0;  // bumped by Wake and Stop
  bool sending_ VORLAP_GUARDED_BY(mu_) = false;
  bool waiting_ VORLAP_GUARDED_BY(mu_) = false;  // asleep until a time or a new collection
  MonoTime wait_until_ VORLAP_GUARDED_BY(mu_) = {};
  uint64_t wait_generation_ VORLAP_GUARDED_BY(mu_) = 0;
  // Failure state.
  bool failing_ VORLAP_GUARDED_BY(mu_) = false;
  int failures_ VORLAP_GUARDED_BY(mu_) = 0;
  MonoTime next_attempt_ VORLAP_GUARDED_BY(mu_) = {};
  bool timed_out_last_ VORLAP_GUARDED_BY(mu_) = false;  // the last attempt's outcome is unknown
  bool catching_up_ VORLAP_GUARDED_BY(mu_) = false;
  MonoTime next_catch_up_send_ VORLAP_GUARDED_BY(mu_) = {};
  // Stop.
  bool stopping_ VORLAP_GUARDED_BY(mu_) = false;
  bool exited_flag_ VORLAP_GUARDED_BY(mu_) = false;
  std::optional<MonoTime> stop_deadline_ VORLAP_GUARDED_BY(mu_);
  std::stop_source send_cancel_;     // stopped when Stop's time is up
  std::stop_source request_cancel_;  // the request in flight (a new one per request)
  bool step_cancelled_ VORLAP_GUARDED_BY(mu_) = false;    // it was cancelled for a clock step
  bool reset_connection_ VORLAP_GUARDED_BY(mu_) = false;  // a fresh connection before the next request
  MonoTime send_started_ VORLAP_GUARDED_BY(mu_) = {};
  uint64_t delivered_records_ VORLAP_GUARDED_BY(mu_) = 0;
  uint64_t refused_points_ VORLAP_GUARDED_BY(mu_) = 0;
  uint64_t requests_ VORLAP_GUARDED_BY(mu_) = 0;
  uint64_t duplicates_ VORLAP_GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ VORLAP_GUARDED_BY(mu_);
  // Written under mu_ by Publish, read without it by Fill.
  std::atomic<uint64_t> published_duplicates_{0};
  std::atomic<QueueState> published_state_{QueueState::kIdle};

  std::jthread thread_;  // last: started by Start once everything above exists
};

}  // namespace vorlap::otel

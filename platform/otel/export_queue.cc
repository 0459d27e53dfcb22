#include "platform/otel/export_queue.h"

#include <algorithm>
#include <thread>

#include "platform/otel/otlp_encoding.h"

namespace vorlap::otel {

ExportQueue::ExportQueue(std::unique_ptr<MetricExporter> downstream, ExportQueueOptions options)
    : downstream_(std::move(downstream)),
      options_(std::move(options)),
      clocks_(*options_.clocks),
      backlog_(std::make_unique<Backlog>(options_, downstream_->SendsGzip(),
                                         [this](bool clock_stepped) {
                                           if (clock_stepped) sender_->OnClockStep();
                                           sender_->Wake();
                                         })),
      sender_(std::make_unique<Sender>(*downstream_, *backlog_, options_)) {
  sender_->Start();
}

ExportQueue::~ExportQueue() {
  bool done = false;
  {
    MutexLock lock(mu_);
    done = shut_down_;
  }
  if (!done) (void)Shutdown(SystemClocks().Monotonic());
}

Error ExportQueue::Export(const CollectionSource& source, Clocks::MonoTime /*deadline*/,
                          std::stop_token /*cancel*/) {
  {
    MutexLock lock(mu_);
    if (shut_down_) return Error("export queue is shut down");
  }
  std::optional<int64_t> step;
  const uint64_t collection = backlog_->Begin(&step);
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, clocks_.WallNanos()));
  uint32_t parts = 0;
  source.EncodeRequests(sender_->request_bytes(), [&](EncodedRequest& request) {
    RecordMeta meta;
    meta.collection = collection;
    meta.raw_size = static_cast<uint32_t>(request.bytes.size());
    meta.points = request.points;
    meta.time_unix_nano = request.time_unix_nano != 0 ? request.time_unix_nano : now;
    ++parts;
    backlog_->Add(std::move(request.bytes), meta);
  });
  backlog_->Commit(collection, parts);
  // Handed over; where this collection sent something to disk, the writer
  // has written it when this returns.
  std::vector<ExportReport> reports;
  backlog_->AwaitHandOver(reports);
  ExportReport made;
  made.made = true;
  QueueSnapshot s;
  backlog_->Fill(s, made.clock_step);
  sender_->Fill(s);
  made.queue = s;
  reports.push_back(std::move(made));
  NotifyObserver(options_.observer, reports);
  return {};
}

Error ExportQueue::Send(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) {
  return downstream_->Send(request, deadline, std::move(cancel));
}

void ExportQueue::BufferForBenchmark(const ResourceMetrics& metrics) {
  sender_->HoldForBenchmark();
  (void)Export(metrics, SystemClocks().Monotonic(), {});
}

bool ExportQueue::WaitQuietForTesting(std::chrono::nanoseconds timeout) {
  const auto end = SystemClocks().Monotonic() + timeout;
  while (SystemClocks().Monotonic() < end) {
    // Everything handed over reached the backlog (and woke the sender).
    if (backlog_->Settled() && sender_->Quiet()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

Error ExportQueue::Shutdown(Clocks::MonoTime deadline) {
  {
    MutexLock lock(mu_);
    if (stopping_) return Error("export queue is shut down");
    stopping_ = true;
  }
  // What the reader handed over last (the final collection) is in the
  // backlog before the sender is told to stop. The sender then delivers what
  // waits until the deadline; a request still in flight then is cancelled
  // (its records stay and go to disk below).
  backlog_->AwaitMoved();
  sender_->Stop(clocks_.Monotonic() + std::max<Clocks::MonoTime::duration>(deadline - SystemClocks().Monotonic(), Clocks::MonoTime::duration::zero()));
  std::vector<ExportReport> reports;
  backlog_->Close(reports);
  {
    MutexLock lock(mu_);
    shut_down_ = true;
  }
  NotifyObserver(options_.observer, reports);
  return downstream_->Shutdown(deadline);
}

ExportQueueStats ExportQueue::Stats() const {
  ExportQueueStats s;
  backlog_->FillStats(s);
  sender_->FillStats(s);
  return s;
}

QueueSnapshot ExportQueue::Snapshot() const {
  QueueSnapshot s;
  std::optional<std::pair<int64_t, int64_t>> step;
  backlog_->Fill(s, step);
  sender_->Fill(s);
  return s;
}

}  // namespace vorlap::otel

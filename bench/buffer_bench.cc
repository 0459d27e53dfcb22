// Store-and-forward figures, printed (not timed assertions):
//   - the cost to buffer one collection of 10,000 points on disk (encode,
//     compress, append, sync), and its parts;
//   - disk bytes per point;
//   - the drain rate in points per second to an in-process OTLP receiver;
//   - resident memory during a long outage with memory-only buffering, at
//     the memory cap.
//
// Usage: buffer_bench [directory]   (default: a fresh directory under /tmp;
// give one on the flash or disk of interest, its contents are removed).
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/otel/export_queue.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/otlp_exporter_options.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/testing/otlp_receiver.h"

namespace vorlap::otel {
namespace {

using BenchClock = std::chrono::steady_clock;
constexpr int kPoints = 10'000;

// A collection as the service makes it: one gauge per spool metric, each
// with one point and the service's attributes; values that vary.
ResourceMetrics Collection(int n) {
  ResourceMetrics rm;
  rm.resource.attributes = AttributeSet({{"service.name", "vorlap"}, {"telemetry.sdk.language", "cpp"}});
  ScopeMetrics sm;
  sm.scope.name = "korvel/legacy/vorlap";
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < kPoints; ++i) {
    MetricData m;
    m.name = fmt::format("app{}_metric_{}", i % 50, i);
    m.start_time_unix_nano = now - 3'600'000'000'000ull;
    m.time_unix_nano = now + static_cast<uint64_t>(n) * 1'000'000'000ull;
    NumberPoint p;
    const double value = (i * 7919 + n * 31) % 100'003 / 7.0;
    const std::string field = fmt::format("metric_{}", i);
    const std::string text = fmt::format("{:.6f}", value);
    p.attributes = AttributeSet({{"destination", "legacy"},
                                 {"overwrite_field_name", field},
                                 {"overwrite_field_value", text},
                                 {"trein", "4711"},
                                 {"type", "gauge"}});
    p.as_double = value;
    m.points.push_back(std::move(p));
    sm.metrics.push_back(std::move(m));
  }
  rm.scope_metrics.push_back(std::move(sm));
  return rm;
}

class Unreachable final : public MetricExporter {
 public:
  Error Send(std::string_view, Clocks::MonoTime, std::stop_token) override { return Down(); }
  Error Shutdown(Clocks::MonoTime) override { return {}; }

 private:
  static Error Down() { return Error::WithCause("unavailable", ErrExportRetryable); }
};

double Seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits until `records` were delivered and the queue holds nothing more, by
// its figures; false when `timeout` passes first.
bool WaitDrained(const ExportQueue& queue, uint64_t records, BenchClock::duration timeout) {
  const auto end = BenchClock::now() + timeout;
  while (true) {
    const ExportQueueStats s = queue.Stats();
    if (s.delivered_records >= records && s.memory_records == 0 && s.disk_records == 0) return true;
    if (BenchClock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

ExportQueueOptions Quiet(std::string directory) {
  ExportQueueOptions o;
  o.directory = std::move(directory);
  o.warn = [](std::string_view) {};
  o.info = [](std::string_view) {};
  return o;
}

int Main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("buffer_bench_{}", getpid());
  fs::remove_all(dir);
  constexpr int kCollections = 30;
  std::vector<ResourceMetrics> collections;
  for (int n = 0; n < kCollections; ++n) collections.push_back(Collection(n));

  // Parts of the cost, measured apart.
  std::string encoded;
  auto t0 = BenchClock::now();
  for (const ResourceMetrics& c : collections) EncodeExportRequest(c, &encoded);
  const double encode_s = Seconds(BenchClock::now() - t0) / kCollections;
  std::string compressed(compressBound(static_cast<uLong>(encoded.size())), '\0');
  t0 = BenchClock::now();
  for (int n = 0; n < kCollections; ++n) {
    uLongf size = compressed.size();
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(encoded.data()),
              encoded.size(), 3);
  }
  const double compress_s = Seconds(BenchClock::now() - t0) / kCollections;

  // 1-2. Buffering on disk, the whole path.
  double buffer_s = 0;
  uint64_t disk_bytes = 0;
  {
    ExportQueue queue(std::make_unique<Unreachable>(), Quiet(dir.string()));
    t0 = BenchClock::now();
    for (const ResourceMetrics& c : collections) queue.BufferForBenchmark(c);
    buffer_s = Seconds(BenchClock::now() - t0) / kCollections;
    disk_bytes = queue.Stats().disk_bytes;
    (void)queue.Shutdown(SystemClocks().Monotonic());
  }
  fmt::print("collection: {} points, {} bytes encoded\n", kPoints, encoded.size());
  fmt::print("buffer one collection on disk (encode+compress+append+sync): {:.2f} ms\n", buffer_s * 1e3);
  fmt::print("  of which encode {:.2f} ms, compress (zlib 3) {:.2f} ms, append+sync ~{:.2f} ms\n", encode_s * 1e3,
             compress_s * 1e3, (buffer_s - encode_s - compress_s) * 1e3);
  fmt::print("disk bytes per point: {:.2f} (encoded {:.1f})\n",
             static_cast<double>(disk_bytes) / (kCollections * kPoints), static_cast<double>(encoded.size()) / kPoints);

  // 3. Drain to a local receiver: the backlog above, sent after a live export.
  {
    auto receiver = testing::OtlpReceiver::Start();
    if (!receiver) {
      fmt::print("receiver: {}\n", receiver.error());
      return 1;
    }
    (*receiver)->KeepRequests(false);
    OtlpExporterOptions options;
    options.target = (*receiver)->target();
    options.insecure = true;
    options.timeout = std::chrono::seconds(30);
    auto exporter = OtlpGrpcExporter::Create(options);
    if (!exporter) {
      fmt::print("exporter: {}\n", exporter.error());
      return 1;
    }
    ExportQueueOptions o = Quiet(dir.string());
    o.interval = std::chrono::milliseconds(100);  // the catch-up's pacing is not what is measured
    t0 = BenchClock::now();
    ExportQueue queue(std::move(*exporter), std::move(o));
    const uint64_t backlog = queue.Stats().disk_records;
    const Error err = WaitDrained(queue, backlog, std::chrono::minutes(10)) ? Error() : Error("not drained");
    const double drain_s = Seconds(BenchClock::now() - t0);
    const ExportQueueStats s = queue.Stats();
    fmt::print("drain: {} of {} requests in {:.2f} s ({}): {:.0f} points/s\n", s.delivered_records, backlog, drain_s,
               err ? err.message() : "ok", s.delivered_records * kPoints / drain_s);
    (void)queue.Shutdown(SystemClocks().Monotonic());
    (*receiver)->Shutdown();
  }

  // 4. A long outage held in memory: resident memory once the cap is reached.
  {
    const long before = RssKiB();
    ExportQueueOptions o = Quiet("");
    ExportQueue queue(std::make_unique<Unreachable>(), std::move(o));
    int n = 0;
    while (queue.Stats().dropped_collections < 20) queue.BufferForBenchmark(collections[n++ % kCollections]);
    const ExportQueueStats s = queue.Stats();
    fmt::print(
        "memory outage: {} collections buffered, {} held ({} MiB compressed, cap 16 MiB), RSS {} -> {} KiB "
        "(+{} KiB)\n",
        n, s.memory_records, s.memory_bytes >> 20, before, RssKiB(), RssKiB() - before);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vorlap::otel

int main(int argc, char** argv) { return vorlap::otel::Main(argc, argv); }

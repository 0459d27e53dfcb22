// Delivery figures of a built service binary, case by case, against an
// in-process OTLP receiver: collections made and delivered, duplicates, time
// to catch up, what a store that refuses out-of-order points keeps, a fleet's
// request rate after a shared outage, and the bytes a point costs on the
// wire with and without gzip.
//
//   delivery_bench <vorlap binary> [case ...]
//
// Cases: outage, restart, slow, powercut, strict, fleet, wire (default: all
// of these). Every instance runs with the service's default export
// settings, 1 s scrape and read intervals and a buffer directory. One table
// row per case is printed. These take about ten minutes in all; the machine
// may be loaded, so compare two binaries in one run rather than figures of
// different runs.
//
// Through the link, run only when named (two to four minutes each): thin
// (10,000 metrics, gzip, a 64 kbit/s link, the default 60 s read interval,
// 200 s), thin1s (the same read every second, 180 s), blackhole (30 s of
// connections accepted and never answered, left dead after), olddead (the
// open connection dies silently, new ones pass), flap (a collector refusing
// and passing every 2 s for 90 s), thin500 (500 metrics a second, gzip,
// 64 kbit/s).
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/otel/attribute_set.h"
#include "platform/otel/metric_data.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/testing/tcp_link.h"
#include "platform/otel/zlib_codec.h"
#include "platform/http/testing/test_client.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"

namespace vorlap::bench {
namespace {

namespace fs = std::filesystem;
using otel::testing::OtlpReceiver;
using otel::testing::TcpLink;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kInterval = seconds(1);

uint64_t UnixNanoNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// What the receiver saw, per instance (the vehicle number "trein").
class Tally {
 public:
  void Add(const OtlpReceiver::Request& request) {
    const auto now = SteadyClock::now();
    std::scoped_lock lock(mu_);
    requests_.push_back(now);
    for (const auto& rm : request.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // One point of vorlap.scan.runs{result=completed} per collection.
          const bool marker = m.name() == "vorlap.scan.runs";
          const bool app = m.name() == "app_steady";
          if (m.name() == "bulk_m") TallyBulk(m, now);
          if (!marker && !app) continue;
          const auto& points = marker ? m.sum().data_points() : m.gauge().data_points();
          for (const auto& p : points) {
            std::string trein;
            bool completed = false;
            for (const auto& a : p.attributes()) {
              if (a.key() == "trein") trein = a.value().string_value();
              if (a.key() == "result") completed = a.value().string_value() == "completed";
            }
            if (marker && completed) {
              Instance& in = instances_[trein];
              if (!in.times.insert(p.time_unix_nano()).second) {
                ++in.duplicates;
              } else if (p.time_unix_nano() < in.newest) {
                ++in.out_of_order;
              }
              in.newest = std::max(in.newest, p.time_unix_nano());
              in.arrival[p.time_unix_nano()] = now;
            }
            if (app) {
              // A store that keeps a point only when it is later than the
              // last point it kept of the series.
              Instance& in = instances_[trein];
              if (p.time_unix_nano() > in.strict_last) {
                in.strict_last = p.time_unix_nano();
                in.strict_kept.insert(p.time_unix_nano());
              }
            }
          }
        }
      }
    }
  }
  struct Instance {
    std::set<uint64_t> times;  // collection times received
    uint64_t newest = 0;        // the latest collection time received
    uint64_t out_of_order = 0;  // collections received after a later one
    std::map<uint64_t, SteadyClock::time_point> arrival;
    uint64_t duplicates = 0;
    uint64_t strict_last = 0;
    std::set<uint64_t> strict_kept;
  };
  std::map<std::string, Instance> Instances() {
    std::scoped_lock lock(mu_);
    return instances_;
  }
  std::vector<SteadyClock::time_point> Requests() {
    std::scoped_lock lock(mu_);
    return requests_;
  }

  // Points of the multi metric "bulk_m" (one spool file of many members):
  // distinct (collection, metric) points that arrived, and how many arrived
  // more than once.
  struct Bulk {
    uint64_t distinct = 0;
    uint64_t again = 0;
    uint64_t complete = 0;  // collections of which every bulk point arrived (set by BulkPoints)
    std::vector<SteadyClock::time_point> first_arrivals;  // of each distinct point
  };
  Bulk BulkPoints(size_t metrics) {
    std::scoped_lock lock(mu_);
    Bulk b = bulk_;
    for (const auto& [t, seen] : bulk_seen_) {
      if (seen.size() == metrics && std::find(seen.begin(), seen.end(), 0) == seen.end()) ++b.complete;
    }
    return b;
  }
  // Each request's size gzipped as gRPC's message compression does, and its
  // bulk points: what a point costs on the wire.
  void AddGzipped(uint64_t bytes, uint64_t points) {
    std::scoped_lock lock(mu_);
    gz_bytes_ += bytes;
    gz_points_ += points;
  }
  double GzipBytesPerPoint() {
    std::scoped_lock lock(mu_);
    return gz_points_ ? static_cast<double>(gz_bytes_) / static_cast<double>(gz_points_) : 0;
  }

 private:
  void TallyBulk(const opentelemetry::proto::metrics::v1::Metric& m, SteadyClock::time_point now) {
    for (const auto& p : m.gauge().data_points()) {
      size_t n = 0;
      for (const auto& a : p.attributes()) {
        if (a.key() == "overwrite_field_name") n = std::stoul(a.value().string_value().substr(1));
      }
      std::vector<uint8_t>& seen = bulk_seen_[p.time_unix_nano()];
      if (seen.size() <= n) seen.resize(n + 1);
      if (seen[n]++ == 0) {
        ++bulk_.distinct;
        bulk_.first_arrivals.push_back(now);
      } else {
        ++bulk_.again;
      }
    }
  }

  std::map<uint64_t, std::vector<uint8_t>> bulk_seen_;
  Bulk bulk_;
  uint64_t gz_bytes_ = 0;
  uint64_t gz_points_ = 0;
  std::mutex mu_;
  std::map<std::string, Instance> instances_;
  std::vector<SteadyClock::time_point> requests_;
};

// `data` gzipped as gRPC's message compression does (zlib's default level,
// gzip wrapper): its size.
uint64_t GzipSize(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const uint64_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

class Bench {
 public:
  Bench(std::string binary, fs::path dir) : binary_(std::move(binary)), dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // One receiver for the whole run, behind a link that the instances
    // connect to and that plays the outages.
    auto r = OtlpReceiver::Start();
    if (!r) throw std::runtime_error(r.error().message());
    receiver_ = std::move(*r);
    receiver_->KeepRequests(false);
    receiver_->OnRequest([this](const OtlpReceiver::Request& request) { tally_.Add(request); });
    auto link = TcpLink::Start(static_cast<uint16_t>(receiver_->port()));
    if (!link) throw std::runtime_error(link.error().message());
    link_ = std::move(*link);
    port_ = link_->port();
  }
  ~Bench() {
    instances_.clear();
    link_.reset();
    receiver_->Shutdown();
    fs::remove_all(dir_);
  }

  // The collector comes back: connections pass again.
  void Up() { link_->SetMode(TcpLink::Mode::kPass); }
  // The collector goes away: open connections are reset, new ones refused.
  void Down() { link_->SetMode(TcpLink::Mode::kRefuse); }
  void Delay(milliseconds d) { receiver_->SetDelay(d); }
  TcpLink& link() { return *link_; }

  struct StartOptions {
    std::string read_interval = "1s";
    std::vector<std::string> env;
    // Metrics in one more spool file: the members "s<n>" of one multi metric
    // "bulk m", with whole values below 100.
    int bulk_metrics = 0;
  };
  // Starts (or restarts) instance `i`: its own spool and buffer directories.
  void Start(int i) { Start(i, StartOptions{}); }
  void Start(int i, const StartOptions& o) {
    const fs::path home = dir_ / fmt::format("i{}", i);
    fs::create_directories(home / "spool");
    std::ofstream(home / "spool" / "app") << "app gauge steady 1\n";
    if (o.bulk_metrics > 0) {
      std::string lines;
      for (int m = 0; m < o.bulk_metrics; ++m) {
        lines += fmt::format("bulk multi,gauge m,s{} {}\n", m, m * 7919 % 97);
      }
      std::ofstream(home / "spool" / "bulk") << lines;
    }
    const fs::path config = home / "vorlap.yml";
    std::ofstream(config) << fmt::format(
        "scrape_interval: 1s\nread_interval: {}\notel_endpoint: http://127.0.0.1:{}\nspool_directory: {}\n"
        "service: {{port: 0}}\nlogging: {{stdout_level: info}}\nbuffer: {{directory: {}}}\n",
        o.read_interval, port_, (home / "spool").string(), (home / "buffer").string());
    std::vector<std::string> env = {"KIVO_RSU_TYPE=bench", fmt::format("KIVO_RSU_NR={}", i)};
    env.insert(env.end(), o.env.begin(), o.env.end());
    auto p = e2e::Subprocess::Start(binary_, {"-config", config.string()}, env);
    if (!p) throw std::runtime_error(p.error().message());
    (*p)->WaitForOutput("Started vorlap", seconds(30));
    if (static_cast<int>(instances_.size()) <= i) instances_.resize(i + 1);
    instances_[i] = std::move(*p);
    ports_.resize(instances_.size());
    ports_[i] = 0;
  }
  // Instance `i`'s /statusz; null when it does not answer.
  nlohmann::json Status(int i) {
    if (ports_[i] == 0) {
      auto port = e2e::ServicePort(*instances_[i], milliseconds(10'000));
      if (!port) return nullptr;
      ports_[i] = *port;
    }
    auto res = http::testing::Do(ports_[i], "GET", "/statusz");
    if (!res.ok() || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  }
  // Gzips what the receiver gets, to price a point on the wire.
  void PriceRequests() {
    receiver_->OnRequest([this](const OtlpReceiver::Request& request) {
      tally_.Add(request);
      uint64_t points = 0;
      for (const auto& rm : request.resource_metrics()) {
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            if (m.name() == "bulk_m") points += static_cast<uint64_t>(m.gauge().data_points_size());
          }
        }
      }
      tally_.AddGzipped(GzipSize(request.SerializeAsString()), points);
    });
  }
  void Stop(int i, int sig) {
    instances_[i]->Signal(sig);
    (void)instances_[i]->Wait(seconds(90));
    instances_[i].reset();
  }
  void StopAll(int sig = SIGTERM) {
    for (size_t i = 0; i < instances_.size(); ++i) {
      if (instances_[i]) Stop(static_cast<int>(i), sig);
    }
  }

  Tally& tally() { return tally_; }

 private:
  std::string binary_;
  fs::path dir_;
  int port_ = 0;
  Tally tally_;
  std::unique_ptr<OtlpReceiver> receiver_;
  std::unique_ptr<TcpLink> link_;
  std::vector<std::unique_ptr<e2e::Subprocess>> instances_;
  std::vector<uint16_t> ports_;
};

struct Window {
  uint64_t from = 0;  // unix ns
  uint64_t to = 0;
  size_t Made() const { return static_cast<size_t>((to - from) / 1'000'000'000ull); }
};

size_t In(const std::set<uint64_t>& times, const Window& w) {
  return static_cast<size_t>(
      std::count_if(times.begin(), times.end(), [&](uint64_t t) { return t >= w.from && t < w.to; }));
}

// Seconds from `since` until the last collection of `w` arrived; -1 when
// none did.
double CatchUp(const Tally::Instance& in, const Window& w, SteadyClock::time_point since) {
  SteadyClock::time_point last{};
  for (const auto& [t, at] : in.arrival) {
    if (t >= w.from && t < w.to) last = std::max(last, at);
  }
  if (last == SteadyClock::time_point{}) return -1;
  return std::chrono::duration<double>(last - since).count();
}

// Read-interval ticks missing between two collections of `w` that arrived
// (a lost collection, not one at the window's edges).
size_t MissingTicks(const std::set<uint64_t>& times, const Window& w) {
  constexpr uint64_t kTick = 1'000'000'000;
  size_t missing = 0;
  uint64_t last = 0;
  for (const uint64_t t : times) {
    if (t < w.from || t >= w.to) continue;
    if (last != 0 && t - last > kTick + kTick / 2) missing += (t - last + kTick / 2) / kTick - 1;
    last = t;
  }
  return missing;
}

void Row(std::string_view name, size_t made, size_t delivered, uint64_t duplicates, std::string_view extra) {
  fmt::print("| {} | {} | {} ({:.0f}%) | {} | {} |\n", name, made, delivered,
             made ? 100.0 * static_cast<double>(delivered) / static_cast<double>(made) : 0.0, duplicates, extra);
  std::fflush(stdout);
}

void Outage(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(5));
  b.Down();
  const Window w{UnixNanoNow(), 0};
  std::this_thread::sleep_for(seconds(40));
  Window out = w;
  out.to = UnixNanoNow();
  b.Up();
  const auto back = SteadyClock::now();
  std::this_thread::sleep_for(seconds(60));
  auto in = b.tally().Instances()["0"];
  b.StopAll();
  Row("collector down 40 s", out.Made(), In(in.times, out), in.duplicates,
      fmt::format("caught up {:.1f} s after recovery; in order: {}; {} missing between delivered ones",
                  CatchUp(in, out, back), in.out_of_order == 0 ? "yes" : "no", MissingTicks(in.times, out)));
}

void Restart(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Down();
  b.Start(0);
  const uint64_t t0 = UnixNanoNow();
  std::this_thread::sleep_for(seconds(15));
  const uint64_t t1 = UnixNanoNow();
  b.Stop(0, SIGTERM);
  b.Start(0);
  const uint64_t t2 = UnixNanoNow();
  std::this_thread::sleep_for(seconds(15));
  const uint64_t t3 = UnixNanoNow();
  b.Stop(0, SIGKILL);
  b.Start(0);
  b.Up();
  std::this_thread::sleep_for(seconds(60));
  auto in = b.tally().Instances()["0"];
  b.StopAll();
  const Window term{t0, t1};
  const Window kill{t2, t3};
  Row("SIGTERM during a 15 s outage", term.Made(), In(in.times, term), in.duplicates, "");
  Row("SIGKILL during a 15 s outage", kill.Made(), In(in.times, kill), in.duplicates, "");
}

// Power cuts during a catch-up behind a slow collector: a 10 s outage leaves
// a backlog, the collector then answers each request after `delay` (faster
// and slower than the 1 s read interval), and the service is killed
// (SIGKILL) 15 times, 2 to 3 s apart, each time started again at once. Lost collections are read from the receiver's side: the
// read interval's ticks missing between two delivered collections of one
// run, and those after the last delivered one before its kill, with their
// age at the kill. A collection made one read interval or more before a kill
// must have arrived.
void PowerCut(const std::string& binary, const fs::path& dir, milliseconds delay) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(3));
  b.Down();
  std::this_thread::sleep_for(seconds(10));
  b.Up();
  b.Delay(delay);
  std::vector<uint64_t> kills;
  for (int k = 0; k < 15; ++k) {
    std::this_thread::sleep_for(milliseconds(2000 + (k % 3) * 500));
    kills.push_back(UnixNanoNow());
    b.Stop(0, SIGKILL);
    b.Start(0);
  }
  b.Delay(milliseconds(0));
  std::this_thread::sleep_for(seconds(40));
  auto in = b.tally().Instances()["0"];
  b.StopAll();
  constexpr uint64_t kTick = 1'000'000'000;
  constexpr uint64_t kSlack = kTick / 2;  // a tick's jitter
  size_t lost = 0, worst_kill = 0;
  double oldest_lost = 0;
  const std::vector<uint64_t> times(in.times.begin(), in.times.end());
  size_t i = 0;
  for (const uint64_t kill : kills) {
    uint64_t last = 0;
    for (; i < times.size() && times[i] < kill; ++i) {
      if (last != 0 && times[i] - last > kTick + kSlack) lost += (times[i] - last + kSlack) / kTick - 1;
      last = times[i];
    }
    if (last == 0) continue;
    size_t here = 0;
    for (uint64_t t = last + kTick; t + kSlack / 4 < kill; t += kTick) {
      ++here;
      oldest_lost = std::max(oldest_lost, static_cast<double>(kill - t) / 1e9);
    }
    lost += here;
    worst_kill = std::max(worst_kill, here);
  }
  Row(fmt::format("15 SIGKILLs in a catch-up, collector answering after {} ms", delay.count()),
      in.times.size() + lost, in.times.size(),
      in.duplicates,
      fmt::format("{} lost, at most {} at one kill, the oldest {:.1f} s old at its kill", lost, worst_kill,
                  oldest_lost));
}

void Slow(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(3));
  b.Delay(milliseconds(9000));
  const uint64_t t0 = UnixNanoNow();
  std::this_thread::sleep_for(seconds(30));
  const Window w{t0, UnixNanoNow()};
  b.Delay(milliseconds(0));
  const auto back = SteadyClock::now();
  std::this_thread::sleep_for(seconds(60));
  auto in = b.tally().Instances()["0"];
  b.StopAll();
  Row("collector answering after 9 s, 30 s", w.Made(), In(in.times, w), in.duplicates,
      fmt::format("caught up {:.1f} s after it answered at once again; in order: {}; {} missing between delivered "
                  "ones",
                  CatchUp(in, w, back), in.out_of_order == 0 ? "yes" : "no", MissingTicks(in.times, w)));
}

void Strict(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(5));
  b.Down();
  const uint64_t t0 = UnixNanoNow();
  std::this_thread::sleep_for(seconds(30));
  const Window w{t0, UnixNanoNow()};
  b.Up();
  std::this_thread::sleep_for(seconds(60));
  auto in = b.tally().Instances()["0"];
  b.StopAll();
  Row("strict-order store, 30 s outage (kept)", w.Made(), In(in.strict_kept, w), in.duplicates, "");
}

void Fleet(const std::string& binary, const fs::path& dir) {
  constexpr int kInstances = 30;
  Bench b(binary, dir);
  for (int i = 0; i < kInstances; ++i) b.Start(i);
  std::this_thread::sleep_for(seconds(10));
  const auto steady_from = SteadyClock::now();
  std::this_thread::sleep_for(seconds(10));
  const auto steady_to = SteadyClock::now();
  b.Down();
  const uint64_t t0 = UnixNanoNow();
  std::this_thread::sleep_for(seconds(40));
  const Window w{t0, UnixNanoNow()};
  b.Up();
  const auto back = SteadyClock::now();
  std::this_thread::sleep_for(seconds(60));
  const auto instances = b.tally().Instances();
  const auto requests = b.tally().Requests();
  b.StopAll();
  size_t steady = 0;
  std::map<int64_t, int> per_second;
  for (const auto& t : requests) {
    if (t >= steady_from && t < steady_to) ++steady;
    if (t >= back) ++per_second[std::chrono::duration_cast<seconds>(t - back).count()];
  }
  int peak = 0;
  for (const auto& [s, n] : per_second) peak = std::max(peak, n);
  const double steady_rps = static_cast<double>(steady) / 10.0;
  double worst_catch_up = 0;
  double least_served = 100;
  size_t made = 0;
  size_t delivered = 0;
  uint64_t duplicates = 0;
  for (int i = 0; i < kInstances; ++i) {
    auto it = instances.find(std::to_string(i));
    if (it == instances.end()) continue;
    const size_t got = In(it->second.times, w);
    made += w.Made();
    delivered += got;
    duplicates += it->second.duplicates;
    least_served = std::min(least_served, 100.0 * static_cast<double>(got) / static_cast<double>(w.Made()));
    const double c = CatchUp(it->second, w, back);
    worst_catch_up = std::max(worst_catch_up, c < 0 ? 999.0 : c);
  }
  Row("30 instances, shared 40 s outage", made, delivered, duplicates,
      fmt::format("steady {:.1f} req/s, busiest second {} req ({:.1f}x); least served {:.0f}%; slowest caught up "
                  "{:.1f} s after recovery",
                  steady_rps, peak, steady_rps > 0 ? peak / steady_rps : 0.0, least_served, worst_catch_up));
}

// CPU time of this thread (not wall time: the machine may be busy).
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(TimespecNanos(ts.tv_sec, ts.tv_nsec)) / 1e9;
}

// 100,000 points with the service's five attributes, encoded, and the gzip
// work of sending them once with gzip on, as it was (gRPC compressed each
// send at zlib's default level, and the wire count compressed it again) and
// as it is (each record compressed once as a joinable gzip member at the
// buffer's level 3, the members joined into one message); bytes a point on
// the wire and CPU a point for both.
void Wire() {
  constexpr int kPoints = 100'000;
  otel::MetricData m;
  m.name = "app_latency";
  m.time_unix_nano = UnixNanoNow();
  m.start_time_unix_nano = m.time_unix_nano;
  for (int i = 0; i < kPoints; ++i) {
    otel::NumberPoint p;
    const double v = (i * 7919 % 10007) / 10.0;
    p.attributes = otel::AttributeSet({{"destination", "legacy"},
                                       {"overwrite_field_name", fmt::format("field_{}", i)},
                                       {"overwrite_field_value", fmt::format("{:.6f}", v)},
                                       {"trein", "4711"},
                                       {"type", "gauge"}});
    p.as_double = v;
    m.points.push_back(std::move(p));
  }
  otel::ResourceMetrics rm;
  rm.scope_metrics.push_back(otel::ScopeMetrics{otel::InstrumentationScope{"korvel/legacy/vorlap", "", ""}, {m}});
  std::vector<std::string> requests;
  size_t raw = 0;
  otel::EncodeExportRequests(rm, otel::kMaxRequestBytes, [&](otel::EncodedRequest& r) {
    raw += r.bytes.size();
    requests.push_back(std::move(r.bytes));
  });
  size_t before_bytes = 0;
  double t0 = ThreadCpuSeconds();
  for (const std::string& r : requests) {
    before_bytes += ZlibCompress(r, ZlibFormat::kGzip, kZlibDefaultLevel)->size();
    (void)*ZlibCompressedSize(r, ZlibFormat::kGzip, kZlibDefaultLevel);
  }
  const double before_s = ThreadCpuSeconds() - t0;
  t0 = ThreadCpuSeconds();
  std::vector<std::string> members;
  for (const std::string& r : requests) members.push_back(*GzipMember(r, 3));
  const std::string joined = JoinGzipMembers(std::vector<std::string_view>(members.begin(), members.end()));
  const double now_s = ThreadCpuSeconds() - t0;
  fmt::print(
      "| wire, 100,000 points | | | | none {:.1f} B/point; gzip as gRPC did (default level, counted again) {:.1f} "
      "B/point for {:.2f} µs of CPU a point; compressed once (level 3 members, joined) {:.1f} B/point for {:.2f} µs "
      "({:.1f}x less CPU, {:.0f}% more bytes) |\n",
      static_cast<double>(raw) / kPoints, static_cast<double>(before_bytes) / kPoints, before_s * 1e6 / kPoints,
      static_cast<double>(joined.size()) / kPoints, now_s * 1e6 / kPoints, before_s / now_s,
      100.0 * (static_cast<double>(joined.size()) / static_cast<double>(before_bytes) - 1));
}

// The link cases: 64 kbit/s is a cellular uplink's worst usual rate.
constexpr uint64_t kThinLink = 8000;  // bytes a second, each way
const char* const kGzip = "OTEL_EXPORTER_OTLP_COMPRESSION=gzip";

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds from `since` to the first arrival of a collection made at or after
// `made_from` (unix ns); -1 when none arrived.
double Resumed(const Tally::Instance& in, uint64_t made_from, SteadyClock::time_point since) {
  std::optional<SteadyClock::time_point> first;
  for (const auto& [t, at] : in.arrival) {
    if (t >= made_from && (!first || at < *first)) first = at;
  }
  return first ? Seconds(*first - since) : -1;
}

std::string ResumeText(double s) { return s < 0 ? std::string("never") : fmt::format("{:.1f} s", s); }

// 10,000 metrics, gzip on (the package's setting), through a 64 kbit/s link
// to a healthy collector, for `run`. Figures from the receiver's side: the
// gzipped bytes of distinct points arriving per second (counted from the
// first collection's making) against what the link carries and what the
// service offers (a collection's gzipped bytes per read interval), whole
// collections arrived, and points that arrived twice; the service's own
// count of requests sent again.
void Thin(const std::string& binary, const fs::path& dir, std::chrono::seconds interval, std::chrono::seconds run) {
  constexpr int kMetrics = 10'000;
  Bench b(binary, dir);
  b.PriceRequests();
  b.link().SetBandwidth(kThinLink);
  b.Start(0, {fmt::format("{}s", interval.count()), {kGzip}, kMetrics});
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(run);
  const double secs = Seconds(SteadyClock::now() - t0 - interval);
  const nlohmann::json st = b.Status(0);
  const Tally::Bulk bulk = b.tally().BulkPoints(kMetrics);
  const TcpLink::Counts counts = b.link().counts();
  const double per_point = b.tally().GzipBytesPerPoint();
  auto in = b.tally().Instances()["0"];
  b.StopAll(SIGKILL);
  const size_t made = static_cast<size_t>(std::max(0.0, secs) / static_cast<double>(interval.count())) + 1;
  const double arriving = static_cast<double>(bulk.distinct) * per_point / secs;
  const double offered = per_point * kMetrics / static_cast<double>(interval.count());
  const double can = std::min(offered, static_cast<double>(kThinLink));
  const auto field = [&](const char* a, const char* b2) -> std::string {
    if (st.is_null() || st.is_discarded()) return "?";
    return st["export"][a][b2].dump();
  };
  // A point's gzipped size is known once one arrived.
  const std::string share =
      per_point > 0 ? fmt::format("{:.0f}% of min(offered {:.0f} B/s, link {} B/s); {:.1f} B/point gzipped",
                                  100 * arriving / can, offered, kThinLink, per_point)
                    : fmt::format("the link carries {} B/s", kThinLink);
  Row(fmt::format("10,000 metrics, gzip, 64 kbit/s link, read every {} s, {} s", interval.count(), run.count()), made,
      bulk.complete, bulk.again,
      fmt::format("points arriving {:.0f} B/s ({}); link carried {:.0f} B/s up; {} points arrived twice; requests "
                  "sent again (service): {}; waiting (service): {}; in order: {}",
                  arriving, share, static_cast<double>(counts.bytes_up) / Seconds(SteadyClock::now() - t0),
                  bulk.again, field("queue", "duplicates"), field("queue", "collections"),
                  in.out_of_order == 0 ? "yes" : "no"));
}

// A black hole of 30 s: connections accepted and never answered; those of
// its time stay dead once the path is back (new ones pass). Collections
// made during it that arrived, in order, duplicates, and when delivery
// resumed after the path's return.
void BlackHole(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(5));
  b.link().SetMode(TcpLink::Mode::kBlackHole);
  Window w{UnixNanoNow(), 0};
  std::this_thread::sleep_for(seconds(30));
  w.to = UnixNanoNow();
  b.Up();
  const auto back = SteadyClock::now();
  std::this_thread::sleep_for(seconds(90));
  auto in = b.tally().Instances()["0"];
  b.StopAll(SIGKILL);
  Row("black hole 30 s, its connections left dead", w.Made(), In(in.times, w), in.duplicates,
      fmt::format("in order: {}; delivery resumed {} after the path came back (90 s watched)",
                  in.out_of_order == 0 ? "yes" : "no", ResumeText(Resumed(in, w.to, back))));
}

// The open connection goes silently dead while new ones pass (a lost NAT
// mapping), without any outage of the path: how long until a collection
// made after that arrives.
void OldDead(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(5));
  const uint64_t from = UnixNanoNow();
  b.link().SetMode(TcpLink::Mode::kOldConnectionsDead);
  const auto since = SteadyClock::now();
  std::this_thread::sleep_for(seconds(120));
  const Window w{from, UnixNanoNow()};
  // The last collections of the window are still on their way: counted
  // once they had time to arrive.
  std::this_thread::sleep_for(seconds(15));
  auto in = b.tally().Instances()["0"];
  const TcpLink::Counts counts = b.link().counts();
  b.StopAll(SIGKILL);
  Row("old connection dead, new ones pass, 120 s", w.Made(), In(in.times, w), in.duplicates,
      fmt::format("in order: {}; {} missing between delivered ones; delivery resumed {} after the connection "
                  "died; {} connections accepted, {} made dead",
                  in.out_of_order == 0 ? "yes" : "no", MissingTicks(in.times, w), ResumeText(Resumed(in, from, since)),
                  counts.accepted, counts.black_holed));
}

// A collector that refuses (connections reset) and passes in turn, every
// 2 s, for 90 s; then 60 s to catch up.
void Flap(const std::string& binary, const fs::path& dir) {
  Bench b(binary, dir);
  b.Start(0);
  std::this_thread::sleep_for(seconds(5));
  Window w{UnixNanoNow(), 0};
  const auto until = SteadyClock::now() + seconds(90);
  for (bool down = true; SteadyClock::now() < until; down = !down) {
    if (down) {
      b.Down();
    } else {
      b.Up();
    }
    std::this_thread::sleep_for(seconds(2));
  }
  w.to = UnixNanoNow();
  b.Up();
  const auto back = SteadyClock::now();
  std::this_thread::sleep_for(seconds(60));
  auto in = b.tally().Instances()["0"];
  b.StopAll(SIGKILL);
  Row("collector refusing and passing every 2 s, 90 s", w.Made(), In(in.times, w), in.duplicates,
      fmt::format("in order: {}; caught up {:.1f} s after the last refusal", in.out_of_order == 0 ? "yes" : "no",
                  CatchUp(in, w, back)));
}

// 500 metrics read every second (500 points a second), gzip, through a
// 64 kbit/s link, for 120 s, then 30 s to drain: collections made in the 120
// s that arrived, in order, duplicates, and what waited at 30, 60, 90 and 120
// s (the queue must not grow).
void Thin500(const std::string& binary, const fs::path& dir) {
  constexpr int kMetrics = 500;
  Bench b(binary, dir);
  b.PriceRequests();
  b.link().SetBandwidth(kThinLink);
  b.Start(0, {"1s", {kGzip}, kMetrics});
  Window w{UnixNanoNow(), 0};
  std::vector<std::string> waiting;
  for (int k = 0; k < 4; ++k) {
    std::this_thread::sleep_for(seconds(30));
    const nlohmann::json st = b.Status(0);
    waiting.push_back(st.is_null() || st.is_discarded() ? "?" : st["export"]["queue"]["collections"].dump());
  }
  w.to = UnixNanoNow();
  std::this_thread::sleep_for(seconds(30));
  auto in = b.tally().Instances()["0"];
  const double per_point = b.tally().GzipBytesPerPoint();
  b.StopAll(SIGKILL);
  Row("500 metrics/s, gzip, 64 kbit/s link, 120 s", w.Made(), In(in.times, w), in.duplicates,
      fmt::format("in order: {}; waiting at 30/60/90/120 s: {}; {:.1f} B/point gzipped ({:.0f} B/s offered)",
                  in.out_of_order == 0 ? "yes" : "no", fmt::join(waiting, "/"), per_point, per_point * kMetrics));
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr,
               "usage: delivery_bench <vorlap binary> [outage|restart|slow|powercut|strict|fleet|wire|thin|thin1s|"
               "blackhole|olddead|flap|thin500 ...]\n");
    return 2;
  }
  const std::string binary = argv[1];
  std::set<std::string> cases;
  for (int i = 2; i < argc; ++i) cases.insert(argv[i]);
  // The link cases run only when named (each takes minutes).
  const std::set<std::string> named_only = {"thin", "thin1s", "blackhole", "olddead", "flap", "thin500"};
  const auto want = [&](const char* c) {
    return cases.count(c) > 0 || (cases.empty() && named_only.count(c) == 0);
  };
  const fs::path dir = fs::temp_directory_path() / fmt::format("delivery_bench_{}", ::getpid());
  fmt::print("| Case | Made | Delivered | Duplicates | |\n|---|---|---|---|---|\n");
  try {
    if (want("outage")) Outage(binary, dir);
    if (want("restart")) Restart(binary, dir);
    if (want("slow")) Slow(binary, dir);
    if (want("powercut")) {
      PowerCut(binary, dir, milliseconds(700));
      PowerCut(binary, dir, milliseconds(1500));
    }
    if (want("strict")) Strict(binary, dir);
    if (want("fleet")) Fleet(binary, dir);
    if (want("wire")) Wire();
    if (want("thin")) Thin(binary, dir, seconds(60), seconds(200));
    if (want("thin1s")) Thin(binary, dir, seconds(1), seconds(180));
    if (want("blackhole")) BlackHole(binary, dir);
    if (want("olddead")) OldDead(binary, dir);
    if (want("flap")) Flap(binary, dir);
    if (want("thin500")) Thin500(binary, dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "delivery_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vorlap::bench

int main(int argc, char** argv) { return vorlap::bench::Main(argc, argv); }

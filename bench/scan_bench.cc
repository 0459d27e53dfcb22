// Scan benchmark: steady-state scans of a spool directory of 100 files x
// 1,000 mixed metric lines, with recording on the instruments: files
// untouched, files rewritten with the same values, every value changed (files
// rewritten in place, then replaced by rename); two data sets: "simple" (the
// bench's first, one check per file, values of constant length) and "mix"
// (shaped like the files on the vehicles, see MixFile; -data mix);
// against reading + parsing alone and the raw read + line split; and the
// resident memory after the scans. With -prom-dir DIR it also writes the
// collected points as Prometheus text files there (bench/compare.sh hands
// them to prometheus-node-exporter's textfile collector).
//
// The service's own metrics are fed after every scan, as in the service; the
// CPU time of that feeding is measured apart and printed as a ratio to the
// scan (SELF_METRICS line).
//
// Prints its figures; run it on a quiet machine and compare ratios.
#include <fcntl.h>
#include <malloc.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "internal/scrapers/legacy.h"
#include "internal/scrapers/spool_reader.h"
#include "internal/selfobs/self_metrics.h"
#include "platform/base/clock.h"
#include "platform/log/logger.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_encoding.h"
#include "vandrel/scraper/line_parser.h"
#include "vandrel/store.h"

namespace fs = std::filesystem;
using namespace vorlap;

namespace {

constexpr int kFiles = 100;
constexpr int kLinesPerFile = 1000;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(TimespecNanos(ts.tv_sec, ts.tv_nsec)) / 1e9;
}

// A figure of /proc/self/status in KiB: VmRSS (resident now) or VmHWM (the
// peak so far).
long StatusKiB(std::string_view key = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long RssKiB() { return StatusKiB(); }

// The bench's first data set ("simple"): about 70% gauges (units,
// thresholds, multi), 15% counters, 10% states, 5% strings; one check per
// file; `round` changes every value, keeping each value text's length.
std::string SimpleFile(int f, int round) {
  static const char* kUnits[] = {"ms", "B", "kB", "MB", "S", "Min", ""};
  static const char* kStates[] = {"ok", "warn", "crit", "running", "stopped"};
  std::string text = "<<<qv_generic_metrics>>>\n";
  const std::string check = fmt::format("app{:02d}", f);
  for (int l = 0; l < kLinesPerFile; ++l) {
    const int kind = l % 20;
    const int v = l * 7 + round;
    if (kind < 14) {
      if (l % 3 == 0) {
        fmt::format_to(std::back_inserter(text), "{} multi,gauge:{} series{},member{} {}.{} {}\n", check,
                       kUnits[l % 7], l / 3, l % 5, v, l % 10, 100 + l);
      } else {
        fmt::format_to(std::back_inserter(text), "{} gauge:{} metric{} {}.5 {}\n", check, kUnits[l % 7], l, v, 1000);
      }
    } else if (kind < 17) {
      fmt::format_to(std::back_inserter(text), "{} rate:B/s counter{} {}\n", check, l, v * 1000);
    } else if (kind < 19) {
      fmt::format_to(std::back_inserter(text), "{} state health{} {}\n", check, l, kStates[(l + round) % 5]);
    } else {
      fmt::format_to(std::back_inserter(text), "{} string version{} v{}.{}\n", check, l, round, l);
    }
  }
  return text;
}

// The data set shaped like the files on the vehicles ("mix"): 10 checks per
// file, 100 lines per check block: 70 gauges (15 plain, 20 with a unit, 15
// with a unit and a threshold, 20 multi-metrics of 5 titles x 4 subtitles),
// 15 rates in four units, 10 states, 5 strings. A few titles carry "/", "#"
// or "$". Every round draws new values whose texts vary in length from one
// write to the next ("639.4", then "671.647").
std::string MixFile(int f, int round) {
  static const char* kChecks[] = {"qv_disk", "qv_net", "qv_cpu", "qv_mem", "qv-io",
                                  "qv_gps", "qv.door", "qv_hvac", "qv_brake", "qv_power"};
  static const char* kUnits[] = {"ms", "B", "kB", "MB", "S", "Min", "Kb", "GB"};
  static const char* kRates[] = {"rate:B/s", "rate:/m", "rate", "rate:Kb/h"};
  static const char* kStates[] = {"ok", "warn", "crit", "running", "stopped", "online", "healthy"};
  static const char* kSubtitles[] = {"Avg", "Max", "/var/log", "P95"};
  // Titles as applications write them: mostly plain, a few with a path, a
  // hash or a dollar sign (cleaned by the parser).
  auto title = [](std::string_view stem, int i) {
    switch (i % 16) {
      case 3: return fmt::format("/data/{}{}", stem, i);
      case 7: return fmt::format("{}#{}", stem, i);
      case 11: return fmt::format("${}{}", stem, i);
      default: return fmt::format("{}{}", stem, i);
    }
  };
  std::mt19937 rng(static_cast<unsigned>(f * 7919 + round * 104729 + 17));
  // A decimal of 1 to 3 digits after the point and 1 to 4 before it.
  auto decimal = [&rng] {
    const int digits = 1 + static_cast<int>(rng() % 3);
    const double v = static_cast<double>(rng() % 10'000'000) / 1000.0 / static_cast<double>(1 + rng() % 1000);
    return fmt::format("{:.{}f}", v, digits);
  };
  std::string text = "<<<qv_generic_metrics>>>\n";
  auto out = std::back_inserter(text);
  for (int c = 0; c < 10; ++c) {
    const std::string check = fmt::format("{}{:02d}", kChecks[c], f);
    int i = 0;
    for (; i < 15; ++i) fmt::format_to(out, "{} gauge {} {}\n", check, title("temp", i), decimal());
    for (; i < 35; ++i) {
      fmt::format_to(out, "{} gauge:{} {} {}\n", check, kUnits[i % 8], title("latency", i), decimal());
    }
    for (; i < 50; ++i) {
      fmt::format_to(out, "{} gauge:{} {} {} {}.0\n", check, kUnits[i % 8], title("used", i), decimal(),
                     80 + i % 20);
    }
    for (; i < 70; ++i) {
      const int m = i - 50;
      fmt::format_to(out, "{} multi,gauge:{} {},{} {}\n", check, kUnits[m / 4 % 8], title("part", m / 4),
                     kSubtitles[m % 4], decimal());
    }
    for (; i < 85; ++i) {
      fmt::format_to(out, "{} {} {} {}\n", check, kRates[i % 4], title("count", i),
                     rng() % (uint64_t{1} << (4 + rng() % 36)));
    }
    for (; i < 95; ++i) fmt::format_to(out, "{} state {} {}\n", check, title("health", i), kStates[rng() % 7]);
    for (; i < 100; ++i) {
      fmt::format_to(out, "{} string {} v{}.{}.{}\n", check, title("version", i), rng() % 20, rng() % 200,
                     rng() % 3000);
    }
  }
  return text;
}

enum class DataSet { kSimple, kMix };
// How a new version of a file lands: rewritten in place (truncated and
// written), or written beside the spool directory and renamed into it (a
// new inode each time, as most applications write spool files).
enum class WriteMode { kInPlace, kRename };

void WriteSpool(const fs::path& dir, int round, DataSet data = DataSet::kSimple,
                WriteMode mode = WriteMode::kInPlace) {
  const fs::path staging = dir.string() + ".new";
  if (mode == WriteMode::kRename) fs::create_directories(staging);
  for (int f = 0; f < kFiles; ++f) {
    const std::string text = data == DataSet::kMix ? MixFile(f, round) : SimpleFile(f, round);
    const std::string name = fmt::format("app{:02d}.txt", f);
    if (mode == WriteMode::kInPlace) {
      std::ofstream(dir / name, std::ios::trunc) << text;
    } else {
      std::ofstream(staging / name, std::ios::trunc) << text;
      fs::rename(staging / name, dir / name);
    }
  }
  if (mode == WriteMode::kRename) fs::remove(staging);
}

// Feeds the service's own metrics and sums the CPU time it takes.
class TimedObserver final : public internal::scrapers::ScanObserver {
 public:
  explicit TimedObserver(selfobs::SelfMetrics& inner) : inner_(inner) {}
  void OnScan(const internal::scrapers::ScanReport& report, std::chrono::nanoseconds duration,
              size_t metrics) override {
    const double t0 = CpuSeconds();
    inner_.OnScan(report, duration, metrics);
    spent += CpuSeconds() - t0;
  }
  void OnScanFailed(const Error& error) override { inner_.OnScanFailed(error); }
  double spent = 0;

 private:
  selfobs::SelfMetrics& inner_;
};

// Reads every file and splits it into lines, nothing else: the floor.
double RawReadSplit(const fs::path& dir) {
  std::vector<char> buf(1 << 16);
  size_t lines = 0;
  const double t0 = CpuSeconds();
  for (int f = 0; f < kFiles; ++f) {
    const int fd = ::open((dir / fmt::format("app{:02d}.txt", f)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p))); ++p) {
        ++lines;
      }
    }
    ::close(fd);
  }
  const double spent = CpuSeconds() - t0;
  if (lines == 0) std::fputs("no lines read\n", stderr);
  return spent;
}

// The collected points as Prometheus text, in 100 .prom files, for the
// textfile collector of prometheus-node-exporter, written as its users write
// them: a family (HELP and TYPE) per check and title, the value, and the one
// label that tells a family's series apart (the field); not the service's own
// export labels (vehicle, kind, destination, the value as text), which would
// make every sample about three times as heavy to parse.
void WriteProm(const otel::ResourceMetrics& collected, const fs::path& dir) {
  fs::create_directories(dir);
  std::map<std::string, std::string> by_check;
  for (const auto& sm : collected.scope_metrics) {
    for (const auto& m : sm.metrics) {
      // Prometheus names take no "." or "-"; 100 files, a family in one.
      std::string name = m.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
      }
      std::string& text = by_check[fmt::format("f{:02d}", std::hash<std::string>{}(name) % 100)];
      fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} gauge\n", name, m.description, name);
      for (const auto& p : m.points) {
        text.append(name);
        text.append("{field=\"");
        std::string_view field;
        (void)p.attributes.Find("overwrite_field_name", &field);
        for (char c : field) {
          if (c == '"' || c == '\\') text.push_back('\\');
          if (c == '\n') {
            text.append("\\n");
            continue;
          }
          text.push_back(c);
        }
        text.append("\"} ");
        if (m.value_type == otel::ValueType::kDouble) {
          fmt::format_to(std::back_inserter(text), "{}\n", p.as_double);
        } else {
          fmt::format_to(std::back_inserter(text), "{}\n", p.as_int);
        }
      }
    }
  }
  for (const auto& [check, text] : by_check) std::ofstream(dir / (check + ".prom"), std::ios::trunc) << text;
}

}  // namespace

// Usage: scan_bench [-data simple|mix] [-prom-dir DIR]
//        scan_bench -write-spool DIR ROUND [simple|mix] [inplace|rename]
//        (writes the spool files of round ROUND into DIR and exits:
//        bench/compare.sh feeds a running service)
//        scan_bench [-data simple|mix] -changed-scans N [inplace|rename]
//        (only the first scan, then N scans with every value changed, and
//        their mean CPU time: a run to profile the changed scan alone)
int main(int argc, char** argv) {
  std::string prom_dir;
  DataSet data = DataSet::kSimple;
  int changed_scans = 0;
  WriteMode changed_mode = WriteMode::kRename;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-prom-dir" || arg == "--prom-dir") prom_dir = argv[i + 1];
    if (arg == "-data" || arg == "--data") data = std::string_view(argv[i + 1]) == "mix" ? DataSet::kMix : DataSet::kSimple;
    if (arg == "-changed-scans" || arg == "--changed-scans") {
      changed_scans = std::atoi(argv[i + 1]);
      if (i + 2 < argc && std::string_view(argv[i + 2]) == "inplace") changed_mode = WriteMode::kInPlace;
    }
    if ((arg == "-write-spool" || arg == "--write-spool") && i + 2 < argc) {
      fs::create_directories(argv[i + 1]);
      const bool mix = i + 3 < argc && std::string_view(argv[i + 3]) == "mix";
      const bool rename = i + 4 < argc && std::string_view(argv[i + 4]) == "rename";
      WriteSpool(argv[i + 1], std::atoi(argv[i + 2]), mix ? DataSet::kMix : DataSet::kSimple,
                 rename ? WriteMode::kRename : WriteMode::kInPlace);
      return 0;
    }
  }
  logger::SetLevel(logger::Level::kWarning);
  auto provider = std::make_shared<otel::MeterProvider>(otel::Resource{}, nullptr);

  const fs::path dir = fs::temp_directory_path() / fmt::format("vorlap-scan-bench-{}", getpid());
  fs::create_directories(dir);
  WriteSpool(dir, 0, data);
  // Files last changed a while before their read count as untouched later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const double lines = static_cast<double>(kFiles) * kLinesPerFile;
  const long rss_start = RssKiB();

  auto legacy = internal::scrapers::NewLegacy(dir.string(), "4711", internal::scrapers::DefaultFileAgeIgnore,
                                              provider->GetMeter(internal::scrapers::kMeterName));
  selfobs::SelfMetrics self(selfobs::SelfMetricsOptions{"4711", {}});
  self.UseMeter(provider->GetMeter(selfobs::kMeterName));
  TimedObserver timed(self);
  legacy->SetObserver(&timed);
  double t0 = CpuSeconds();
  (void)legacy->Run({});
  const double first = CpuSeconds() - t0;
  const long rss_first = RssKiB();

  if (changed_scans > 0) {
    std::vector<double> spent;
    for (int i = 1; i <= changed_scans; ++i) {
      WriteSpool(dir, i, data, changed_mode);
      t0 = CpuSeconds();
      (void)legacy->Run({});
      spent.push_back(CpuSeconds() - t0);
    }
    std::vector<double> raw;
    for (int i = 0; i < changed_scans; ++i) raw.push_back(RawReadSplit(dir));
    std::sort(spent.begin(), spent.end());
    std::sort(raw.begin(), raw.end());
    const double median = spent[spent.size() / 2];
    const double raw_median = raw[raw.size() / 2];
    fmt::print(
        "first scan {:.1f} ms; every value changed ({}), per scan: least {:.2f} ms, median {:.2f} ms CPU; raw read "
        "+ line split: least {:.3f} ms, median {:.3f} ms; median / median raw = {:.2f}x\n",
        first * 1e3, changed_mode == WriteMode::kInPlace ? "in place" : "by rename", spent.front() * 1e3,
        median * 1e3, raw.front() * 1e3, raw_median * 1e3, median / raw_median);
    fs::remove_all(dir);
    return 0;
  }

  constexpr int kRounds = 5;
  // Values unchanged, files untouched: not opened again.
  timed.spent = 0;
  t0 = CpuSeconds();
  for (int i = 0; i < kRounds; ++i) (void)legacy->Run({});
  const double untouched = (CpuSeconds() - t0) / kRounds;
  const double self_untouched = timed.spent / kRounds;
  timed.spent = 0;

  // Values unchanged, files rewritten with the same text: read again.
  double rewritten = 0;
  for (int i = 0; i < kRounds; ++i) {
    WriteSpool(dir, 0, data);
    t0 = CpuSeconds();
    (void)legacy->Run({});
    rewritten += CpuSeconds() - t0;
  }
  rewritten /= kRounds;
  const double self_rewritten = timed.spent / kRounds;
  timed.spent = 0;
  const long rss_rewritten = RssKiB();

  // Every value changed between scans: each metric's data point moves.
  // First with the files rewritten in place, then replaced by rename.
  double changed = 0;
  for (int i = 1; i <= kRounds; ++i) {
    WriteSpool(dir, i, data);
    t0 = CpuSeconds();
    (void)legacy->Run({});
    changed += CpuSeconds() - t0;
  }
  changed /= kRounds;
  const double self_changed = timed.spent / kRounds;
  double changed_rename = 0;
  for (int i = kRounds + 1; i <= 2 * kRounds; ++i) {
    WriteSpool(dir, i, data, WriteMode::kRename);
    t0 = CpuSeconds();
    (void)legacy->Run({});
    changed_rename += CpuSeconds() - t0;
  }
  changed_rename /= kRounds;
  const long rss_after = RssKiB();
  {
    const struct mallinfo2 mi = mallinfo2();
    fmt::print("heap: {:.1f} MB in use, {:.1f} MB free in the arenas, {:.1f} MB mapped apart\n", mi.uordblks / 1048576.0,
               mi.fordblks / 1048576.0, mi.hblkhd / 1048576.0);
  }

  // Reading + parsing alone, into stores of their own, steady state.
  std::vector<std::unique_ptr<vandrel::Store>> stores;
  for (int f = 0; f < kFiles; ++f) stores.push_back(vandrel::NewStore());
  internal::scrapers::SpoolReader reader;
  auto parse_all = [&] {
    for (int f = 0; f < kFiles; ++f) {
      (void)reader.ReadLines((dir / fmt::format("app{:02d}.txt", f)).string(), [&](std::string_view line) {
        if (!line.empty() && line[0] != '<') (void)vandrel::scraper::UnmarshalMetricsLine(line, *stores[f]);
        return internal::scrapers::SpoolReader::Next::kContinue;
      });
    }
  };
  const long rss_before_stores = RssKiB();
  parse_all();
  const long rss_stores = RssKiB() - rss_before_stores;
  t0 = CpuSeconds();
  for (int i = 0; i < kRounds; ++i) parse_all();
  const double parse_only = (CpuSeconds() - t0) / kRounds;
  double raw = 0;
  for (int i = 0; i < kRounds; ++i) raw += RawReadSplit(dir);
  raw /= kRounds;

  // What the export reader then does with it, every read interval: the
  // least of a few rounds (the first one also pays for fresh pages).
  // As the reader does: the requests are encoded straight from the
  // instruments, one at a time.
  const long peak_before_export = StatusKiB("VmHWM:");
  double export_cpu = 1e9;
  size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    t0 = CpuSeconds();
    bytes = 0;
    provider->EncodeRequests(otel::kMaxRequestBytes,
                             [&](const otel::EncodedRequest& request) { bytes += request.bytes.size(); });
    export_cpu = std::min(export_cpu, CpuSeconds() - t0);
  }
  const long peak_after_export = StatusKiB("VmHWM:");
  // A copy of the collection, only to count its points and write it out.
  const otel::ResourceMetrics collected = provider->Collect();
  size_t points = 0;
  for (const auto& sm : collected.scope_metrics) {
    for (const auto& m : sm.metrics) points += m.points.size();
  }
  if (!prom_dir.empty()) WriteProm(collected, prom_dir);

  fmt::print("spool ({} data): {} files x {} lines = {:.0f} lines, {} points\n",
             data == DataSet::kMix ? "mix" : "simple", kFiles, kLinesPerFile, lines, points);
  fmt::print("first scan (creates stores and instruments): {:.1f} ms CPU\n", first * 1e3);
  fmt::print("scan, values unchanged, files untouched: {:.2f} ms CPU\n", untouched * 1e3);
  fmt::print("scan, values unchanged, files rewritten: {:.1f} ms CPU = {:.2f} M lines/CPU-s\n", rewritten * 1e3,
             lines / rewritten / 1e6);
  fmt::print("scan, every value changed: {:.1f} ms CPU = {:.2f} M lines/CPU-s; changed / unchanged = {:.2f}x\n",
             changed * 1e3, lines / changed / 1e6, changed / rewritten);
  fmt::print("scan, every value changed, files replaced by rename: {:.1f} ms CPU = {:.2f} M lines/CPU-s\n",
             changed_rename * 1e3, lines / changed_rename / 1e6);
  fmt::print("read + parse alone: {:.1f} ms CPU; raw read + line split: {:.2f} ms CPU; changed / raw = {:.1f}x\n",
             parse_only * 1e3, raw * 1e3, changed / raw);
  fmt::print("collect + encode of {} points: {:.1f} ms CPU, {} bytes ({:.0f} B/point)\n", points, export_cpu * 1e3,
             bytes, static_cast<double>(bytes) / static_cast<double>(points));
  fmt::print("peak resident memory: {:.1f} MB before the exports, {:.1f} MB with them\n", peak_before_export / 1024.0,
             peak_after_export / 1024.0);
  fmt::print("resident memory: {:.1f} MB at start, {:.1f} MB after the scans ({:.0f} B/metric)\n", rss_start / 1024.0,
             rss_after / 1024.0, (rss_after - rss_start) * 1024.0 / lines);
  fmt::print("resident memory after the first scan: {:.1f} MB, after the rewritten scans: {:.1f} MB\n",
             rss_first / 1024.0, rss_rewritten / 1024.0);
  fmt::print("of which the metric stores alone: about {:.0f} B/metric\n", rss_stores * 1024.0 / lines);
  fmt::print(
      "SCAN_MS untouched={:.3f} rewritten={:.3f} changed={:.3f} renamed={:.3f} raw={:.3f} first={:.1f} "
      "rss_mb={:.1f}\n",
      untouched * 1e3, rewritten * 1e3, changed * 1e3, changed_rename * 1e3, raw * 1e3, first * 1e3,
      rss_after / 1024.0);
  // The self metrics' share of each scan (their feeding; the scan's own
  // per-file bookkeeping for them is inside the scan figures).
  fmt::print(
      "self metrics per scan: untouched {:.3f} ms ({:.2f}%), rewritten {:.3f} ms ({:.2f}%), changed {:.3f} ms "
      "({:.2f}%) of the scan's CPU\n",
      self_untouched * 1e3, 100 * self_untouched / untouched, self_rewritten * 1e3, 100 * self_rewritten / rewritten,
      self_changed * 1e3, 100 * self_changed / changed);
  fmt::print("SELF_METRICS untouched_ratio={:.4f} rewritten_ratio={:.4f} changed_ratio={:.4f}\n",
             self_untouched / untouched, self_rewritten / rewritten, self_changed / changed);
  fs::remove_all(dir);
  return 0;
}

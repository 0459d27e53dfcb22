// Scan benchmark: one steady-state scan of a spool directory of 100 files x
// 1,000 mixed metric lines, with recording on the instruments, against
// reading + parsing alone, and the resident memory after the scans.
//
// Prints its figures; run it on a quiet machine and compare ratios.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/scrapers/legacy.h"
#include "internal/scrapers/spool_reader.h"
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
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// About 70% gauges (units, thresholds, multi), 15% counters, 10% states,
// 5% strings; `round` changes every value.
void WriteSpool(const fs::path& dir, int round) {
  static const char* kUnits[] = {"ms", "B", "kB", "MB", "S", "Min", ""};
  static const char* kStates[] = {"ok", "warn", "crit", "running", "stopped"};
  for (int f = 0; f < kFiles; ++f) {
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
          fmt::format_to(std::back_inserter(text), "{} gauge:{} metric{} {}.5 {}\n", check, kUnits[l % 7], l, v,
                         1000);
        }
      } else if (kind < 17) {
        fmt::format_to(std::back_inserter(text), "{} rate:B/s counter{} {}\n", check, l, v * 1000);
      } else if (kind < 19) {
        fmt::format_to(std::back_inserter(text), "{} state health{} {}\n", check, l, kStates[(l + round) % 5]);
      } else {
        fmt::format_to(std::back_inserter(text), "{} string version{} v{}.{}\n", check, l, round, l);
      }
    }
    std::ofstream(dir / fmt::format("app{:02d}.txt", f), std::ios::trunc) << text;
  }
}

}  // namespace

int main() {
  logger::SetLevel(logger::Level::kWarning);
  auto provider = std::make_shared<otel::MeterProvider>(otel::Resource{}, nullptr);
  otel::SetMeterProvider(provider);

  const fs::path dir = fs::temp_directory_path() / fmt::format("vorlap-scan-bench-{}", getpid());
  fs::create_directories(dir);
  WriteSpool(dir, 0);
  const double lines = static_cast<double>(kFiles) * kLinesPerFile;
  const long rss_start = RssKiB();

  auto legacy = internal::scrapers::NewLegacy(dir.string(), "4711", internal::scrapers::DefaultFileAgeIgnore);
  double t0 = CpuSeconds();
  (void)legacy->Run({});
  const double first = CpuSeconds() - t0;

  constexpr int kRounds = 5;
  t0 = CpuSeconds();
  for (int i = 0; i < kRounds; ++i) (void)legacy->Run({});
  const double steady = (CpuSeconds() - t0) / kRounds;

  // Every value changed between scans: each metric's data point moves.
  double changed = 0;
  for (int i = 1; i <= kRounds; ++i) {
    WriteSpool(dir, i);
    t0 = CpuSeconds();
    (void)legacy->Run({});
    changed += CpuSeconds() - t0;
  }
  changed /= kRounds;
  const long rss_after = RssKiB();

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
  parse_all();
  t0 = CpuSeconds();
  for (int i = 0; i < kRounds; ++i) parse_all();
  const double parse_only = (CpuSeconds() - t0) / kRounds;

  // What the export reader then does with it.
  t0 = CpuSeconds();
  otel::ResourceMetrics collected = provider->Collect();
  size_t points = 0;
  size_t bytes = 0;
  for (const auto& part : otel::SplitForExport(collected)) {
    std::string encoded;
    otel::EncodeExportRequest(part, &encoded);
    bytes += encoded.size();
  }
  for (const auto& sm : collected.scope_metrics) {
    for (const auto& m : sm.metrics) points += m.points.size();
  }
  const double export_cpu = CpuSeconds() - t0;

  fmt::print("spool: {} files x {} lines = {:.0f} lines\n", kFiles, kLinesPerFile, lines);
  fmt::print("first scan (creates stores and instruments): {:.1f} ms CPU\n", first * 1e3);
  fmt::print("steady scan, values unchanged: {:.1f} ms CPU = {:.2f} M lines/CPU-s\n", steady * 1e3,
             lines / steady / 1e6);
  fmt::print("steady scan, every value changed: {:.1f} ms CPU = {:.2f} M lines/CPU-s\n", changed * 1e3,
             lines / changed / 1e6);
  fmt::print("read + parse alone: {:.1f} ms CPU = {:.2f} M lines/CPU-s; full scan / parse alone = {:.2f}x\n",
             parse_only * 1e3, lines / parse_only / 1e6, steady / parse_only);
  fmt::print("collect + encode of {} points: {:.1f} ms CPU, {} bytes ({:.0f} B/point)\n", points, export_cpu * 1e3,
             bytes, static_cast<double>(bytes) / static_cast<double>(points));
  fmt::print("resident memory: {:.1f} MB at start, {:.1f} MB after the scans\n", rss_start / 1024.0,
             rss_after / 1024.0);
  fs::remove_all(dir);
  return 0;
}

// Throughput of the line parser on a realistic spool: 10 files of 10,000
// lines, 100 checks; about 70% gauges (units, thresholds, multi members),
// 15% counters, 10% states, 5% texts. Files are read with read(2) and split
// with memchr, as the scan does. Every parse benchmark first reads the files
// once, so it measures the steady state where each line updates a metric that
// exists. Items per second are lines per CPU second; BM_ReadAndSplit is the
// floor the others are compared with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/base/parse_float.h"
#include "vandrel/scraper/line_grammar.h"
#include "vandrel/scraper/line_grammar_oracle.h"
#include "vandrel/scraper/line_parser.h"
#include "vandrel/scraper/line_parts.h"

namespace vorlap::vandrel::scraper {
namespace {

// One pass over the spool is 10 * 10 * 1000 = 100,000 metric lines; MakeFile, the Spool line count
// and the number of stores all derive from these constants.
constexpr int kFiles = 10;
constexpr int kChecksPerFile = 10;
constexpr int kLinesPerCheck = 1000;

// Builds the text of one spool file: a header line, then 1,000 lines for each of its 10 checks.
// The index i is part of each title, so no two lines of a check name the same metric and a file
// yields 10,000 of them.
std::string MakeFile(int file, std::mt19937_64& rng) {
  static const char* kUnits[] = {"ms", "B", "kB", "MB", "S", "Min", "Mb", "b"};
  static const char* kStates[] = {"ok", "OK", "warn", "crit", "running", "healthy"};
  static const char* kWords[] = {"idle", "connected", "v1.2.3", "eth0-up", "standby"};
  std::string out = "<<<qv_generic_metrics>>>\n";
  for (int c = 0; c < kChecksPerFile; ++c) {
    // Check numbers run on across files, so no check appears in two files: file 3 with c = 7 gives
    // number 37.
    const std::string check = fmt::format("qv-app{:02d}.svc", file * kChecksPerFile + c);
    for (int i = 0; i < kLinesPerCheck; ++i) {
      // One draw picks the kind and, for gauges, the shape as well. Of the 70 gauge buckets the 35
      // even ones become multi lines and the 24 multiples of 3 carry a threshold; 12 buckets, the
      // multiples of 6, do both.
      const int bucket = static_cast<int>(rng() % 100);
      const int member = i % 8;
      if (bucket < 70) {
        const bool multi = bucket % 2 == 0;
        const char* unit = kUnits[rng() % 8];
        const double value = static_cast<double>(rng() % 100000) / 100.0;
        if (multi) {
          out += fmt::format("{} multi,gauge:{} latency_{}_ms,cpu{} {:.2f}", check, unit, i, member, value);
        } else {
          out += fmt::format("{} gauge:{} memory_used_{} {:.1f}", check, unit, i, value);
        }
        if (bucket % 3 == 0) out += fmt::format(" {}", 100 + rng() % 900);
      } else if (bucket < 85) {
        // Below 10^10 and without a ".", so parseNumber takes its integer path for these values.
        out += fmt::format("{} rate:B/s rx_bytes_total_{} {}", check, i, rng() % 10000000000ULL);
      } else if (bucket < 95) {
        out += fmt::format("{} state service_{} {}", check, i, kStates[rng() % 6]);
      } else {
        out += fmt::format("{} string version_{} {}", check, i, kWords[rng() % 5]);
      }
      out += '\n';
    }
  }
  return out;
}

// Owns a temporary directory of generated files for its own lifetime and replays their lines
// through ForEachLine.
class Spool {
 public:
  Spool() {
    // The fixed seed gives the same lines in each run, which keeps results comparable.
    std::mt19937_64 rng(42);
    // mkdtemp overwrites the Xs in place, so the template has to be a writable array.
    char dir_template[] = "/tmp/vorlap-bench-XXXXXX";
    dir_ = mkdtemp(dir_template);
    for (int f = 0; f < kFiles; ++f) {
      const std::string data = MakeFile(f, rng);
      paths_.push_back(fmt::format("{}/app{}.txt", dir_, f));
      FILE* out = std::fopen(paths_.back().c_str(), "w");
      std::fwrite(data.data(), 1, data.size(), out);
      std::fclose(out);
      // Bytes include the header, which is read too; the line count below leaves it out, as
      // ForEachLine does.
      bytes_ += data.size();
      lines_ += kChecksPerFile * kLinesPerCheck;
    }
  }
  ~Spool() {
    // rmdir removes only an empty directory, so the files go first.
    for (const auto& p : paths_) std::remove(p.c_str());
    rmdir(dir_.c_str());
  }

  // Calls f(file index, line) for every line of every file but the header.
  template <typename F>
  void ForEachLine(F&& f) const {
    // A line and its newline must fit in this buffer. When it is full without a newline, the next
    // read asks for zero bytes, gets 0 and ends the file.
    std::vector<char> buffer(64 * 1024);
    for (size_t file = 0; file < paths_.size(); ++file) {
      const int fd = open(paths_[file].c_str(), O_RDONLY);
      size_t have = 0;
      bool header = true;
      for (;;) {
        // Appends behind the `have` bytes carried over from the previous read, which are the start
        // of an unfinished line.
        const ssize_t got = read(fd, buffer.data() + have, buffer.size() - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
        const char* p = buffer.data();
        const char* end = buffer.data() + have;
        while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
          // The view points into the buffer and is valid only during the call, since the memmove
          // and the next read overwrite it. `header` lives outside the read loop, so one line per
          // file is skipped, not one per read.
          if (!header) f(file, std::string_view(p, static_cast<size_t>(nl - p)));
          header = false;
          p = nl + 1;
        }
        have = static_cast<size_t>(end - p);
        // Moves the unfinished line to the front; source and target may overlap, which rules out
        // memcpy. Text after the last newline of a file is never passed on, so MakeFile ends each
        // line with one.
        std::memmove(buffer.data(), p, have);
      }
      close(fd);
    }
  }

  size_t lines() const { return lines_; }
  size_t bytes() const { return bytes_; }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
};

// Built on first use and shared by the benchmarks, so the files are written once per run and
// removed when the static is destroyed at exit.
const Spool& TheSpool() {
  static const Spool spool;
  return spool;
}

// Call after the timing loop, when iterations() is the number of full passes made.
void Report(benchmark::State& state) {
  const Spool& spool = TheSpool();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * spool.lines()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * spool.bytes()));
}

void BM_ReadAndSplit(benchmark::State& state) {
  const Spool& spool = TheSpool();
  for (auto _ : state) {
    size_t total = 0;
    spool.ForEachLine([&](size_t, std::string_view line) { total += line.size(); });
    // Keeps the sum observable, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(total);
  }
  Report(state);
}
BENCHMARK(BM_ReadAndSplit);

// Matching alone: the hand scanner, and the expression through RE2.
template <bool (*Match)(std::string_view, LineGroups&)>
void BM_ReadAndMatch(benchmark::State& state) {
  const Spool& spool = TheSpool();
  for (auto _ : state) {
    size_t matched = 0;
    spool.ForEachLine([&](size_t, std::string_view line) {
      LineGroups groups;
      matched += Match(line, groups) ? 1 : 0;
    });
    // Checked after each pass, so a matcher that rejects generated lines reports an error instead
    // of a speed.
    if (matched != spool.lines()) state.SkipWithError("a line did not match");
  }
  Report(state);
}
BENCHMARK_TEMPLATE(BM_ReadAndMatch, ScanLine);
BENCHMARK_TEMPLATE(BM_ReadAndMatch, MatchLineRegexp);

// Everything the parser does but the store: matching, title cleaning, name
// lookups, checks and the value conversion.
void BM_ReadAndParseWithoutStore(benchmark::State& state) {
  const Spool& spool = TheSpool();
  for (auto _ : state) {
    size_t failed = 0;
    spool.ForEachLine([&](size_t, std::string_view line) {
      lineParts parts;
      // The short circuit matters: validate reads fields that newLineParts fills only when the
      // line matches.
      if (newLineParts(line, parts) || parts.validate()) {
        ++failed;
      } else if (parts.metricType == MetricGauge) {
        // Only gauge and rate values are converted here; thresholds are not, and state values are
        // not looked up.
        failed += ParseFloat(parts.valueStr).ok() ? 0 : 1;
      } else if (parts.metricType == MetricRate) {
        failed += parseNumber(parts.valueStr).ok() ? 0 : 1;
      }
    });
    if (failed != 0) state.SkipWithError("a line failed to parse");
  }
  Report(state);
}
BENCHMARK(BM_ReadAndParseWithoutStore);

void BM_ReadAndUnmarshal(benchmark::State& state) {
  const Spool& spool = TheSpool();
  // One store per file, indexed by the file number that ForEachLine passes.
  std::vector<std::unique_ptr<Store>> stores;
  for (int f = 0; f < kFiles; ++f) stores.push_back(std::make_unique<Store>());
  // Counts failures over the first pass and the timed ones together, so a single bad line in
  // either marks the run as failed.
  size_t failed = 0;
  auto pass = [&] {
    spool.ForEachLine([&](size_t file, std::string_view line) {
      if (UnmarshalMetricsLine(line, *stores[file])) ++failed;
    });
  };
  pass();  // create every metric; the loop measures updates
  for (auto _ : state) pass();
  if (failed != 0) state.SkipWithError("a line failed to parse");
  Report(state);
}
BENCHMARK(BM_ReadAndUnmarshal);

}  // namespace
}  // namespace vorlap::vandrel::scraper

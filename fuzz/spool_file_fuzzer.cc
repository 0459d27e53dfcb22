// Fuzz target of reading one spool file: each input is written as the file
// "spool" of a scratch directory and read by the scanner's SpoolFileParser
// (its SpoolReader and the line parser) into a fresh metric store, within a
// fresh MetricBudget at the service's default caps (so no input's metrics
// count against the next). Checks:
//  - reading returns, and fails only when a line (before any "<<<stats>>>"
//    line) is over the length limit;
//  - the read stops at the stats line exactly when the file holds one;
//  - the store holds no more metrics than the per-file cap, and the budget
//    counts exactly what the store holds;
//  - every stored metric can be walked and named.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/scrapers/metric_budget.h"
#include "internal/scrapers/spool_file_parser.h"
#include "internal/scrapers/spool_scanner.h"
#include "platform/log/logger.h"
#include "vandrel/store.h"

namespace {

using vorlap::internal::scrapers::kMaxLineBytes;
using vorlap::internal::scrapers::MetricBudget;
using vorlap::internal::scrapers::ParseOutcome;
using vorlap::internal::scrapers::SpoolFileParser;
using vorlap::internal::scrapers::SpoolLimits;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::string& ScratchDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/spool_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
    return new std::string(tmpl);
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("open scratch file");
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) Fail("write scratch file");
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// What reading should see: whether a "<<<stats>>>" line comes first, and
// whether a line over the limit comes before it.
struct Expected {
  bool stats = false;
  bool too_long = false;
};

Expected Expect(std::string_view data) {
  Expected e;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const bool last = nl == std::string_view::npos;
    // Counted with its line feed; a last line without one may hold one byte less.
    const size_t raw = last ? data.size() : nl + 1;
    if (raw > (last ? kMaxLineBytes - 1 : kMaxLineBytes)) {
      e.too_long = true;
      return e;
    }
    std::string_view line = data.substr(0, last ? data.size() : nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "<<<stats>>>") {
      e.stats = true;
      return e;
    }
    data = last ? std::string_view() : data.substr(nl + 1);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vorlap::logger::SetMainOutput(nullptr);
    return true;
  }();
  (void)quiet;
  static SpoolFileParser* parser = new SpoolFileParser();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = ScratchDir() + "/spool";
  WriteFile(path, input);

  const SpoolLimits limits;
  MetricBudget budget(limits.max_metrics_per_file, limits.max_metrics_total);
  const auto store = std::make_unique<vorlap::vandrel::Store>();
  ParseOutcome outcome;
  const vorlap::Error err =
      parser->Parse(path, "spool", *store, budget, static_cast<uint64_t>(limits.max_bytes_per_file), {}, &outcome);

  const Expected want = Expect(input);
  if (static_cast<bool>(err) != want.too_long) {
    Fail(err ? "read failed without an over-long line" : "over-long line accepted");
  }
  if (outcome.stopped_at_stats != want.stats) Fail("stop at the stats line does not follow the stats line");
  const auto held = static_cast<int64_t>(store->MetricCount());
  if (held > limits.max_metrics_per_file) Fail("store holds more than the per-file cap");
  if (budget.used() != held) Fail("budget does not count what the store holds");

  size_t walked = 0;
  (void)store->ForAllMetrics([&](const std::string& /*check*/, const vorlap::vandrel::Store::MetricList& metrics) {
    for (const auto& m : metrics) {
      (void)m->GetTitle();
      ++walked;
    }
    return vorlap::Error();
  });
  if (walked != store->MetricCount()) Fail("walk does not visit every metric");
  return 0;
}

// What quoting costs per text, in each of the three forms: a plain log
// message (one run of bytes copied at once) and one with quotes, a line
// feed, markup, a control byte and a non-ASCII character to escape.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/base/quote.h"

namespace vorlap {
namespace {

const std::string kPlain = "open /var/spool/vorlap/app.txt: permission denied while scanning the spool directory";
const std::string kMixed = "failed to parse \"app gauge:ms latency 12,5\"\n<\u00e9> & \x01 tab\there";

using QuoteFn = void (*)(std::string&, std::string_view);

void Run(benchmark::State& state, QuoteFn quote, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    quote(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_QuoteAscii(benchmark::State& state, const std::string& text) { Run(state, AppendQuoted, text); }
void BM_QuoteUtf8(benchmark::State& state, const std::string& text) { Run(state, AppendQuotedUtf8, text); }
void BM_QuoteJSON(benchmark::State& state, const std::string& text) { Run(state, AppendJSONString, text); }

BENCHMARK_CAPTURE(BM_QuoteAscii, plain, kPlain);
BENCHMARK_CAPTURE(BM_QuoteUtf8, plain, kPlain);
BENCHMARK_CAPTURE(BM_QuoteJSON, plain, kPlain);
BENCHMARK_CAPTURE(BM_QuoteAscii, mixed, kMixed);
BENCHMARK_CAPTURE(BM_QuoteUtf8, mixed, kMixed);
BENCHMARK_CAPTURE(BM_QuoteJSON, mixed, kMixed);

}  // namespace
}  // namespace vorlap

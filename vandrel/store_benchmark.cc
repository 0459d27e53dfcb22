// The store on the scan's hot path: every spool line does a get-or-create.
//
//   BM_GetExisting      get of an existing gauge in a check of N metrics (the
//                       cost per get should barely depend on N)
//   BM_CreateInOneCheck creating N gauges in one check of a fresh store, then
//                       one walk (which brings the deferred order up to date);
//                       the time for 100,000 should stay within about 15x the
//                       time for 10,000 (linear, or n log n)
//   BM_WalkAll          ForAllMetrics over 100,000 metrics (the recorder's walk)
//
// Every iteration builds and frees a whole store. By default glibc hands large
// freed blocks back to the kernel, so each iteration would pay again for
// faulting in the same pages, a cost that grows with the block sizes and that
// the running service (whose stores live for the whole process) pays once.
// The allocator is therefore told to keep freed memory; run with
// VORLAP_BENCH_DEFAULT_MALLOC=1 to measure with the default behaviour.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vandrel/store.h"

namespace vorlap::vandrel {
namespace {

[[maybe_unused]] const bool kMallocKeepsMemory = [] {
  if (std::getenv("VORLAP_BENCH_DEFAULT_MALLOC") != nullptr) return false;
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Distinct titles in a fixed pseudo-random order, with a few multi metrics.
std::vector<std::pair<std::string, std::string>> Names(std::size_t n) {
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string title = "metric_" + std::to_string(i * 7919 % 1000003);
    names.emplace_back(std::move(title), i % 4 == 0 ? "sda" : "");
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(42));
  return names;
}

void BM_GetExisting(benchmark::State& state) {
  const auto names = Names(static_cast<std::size_t>(state.range(0)));
  Store store;
  for (const auto& [t, s] : names) store.Gauge("check", t, s);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [t, s] = names[i];
    benchmark::DoNotOptimize(store.Gauge("check", t, s));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetExisting)->Arg(1'000)->Arg(100'000);

void BM_CreateInOneCheck(benchmark::State& state) {
  const auto names = Names(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto store = std::make_unique<Store>();
    for (const auto& [t, s] : names) benchmark::DoNotOptimize(store->Gauge("check", t, s));
    std::size_t seen = 0;
    (void)store->ForAllMetrics([&](const std::string&, const Store::MetricList& list) {
      seen += list.size();
      return Error();
    });
    benchmark::DoNotOptimize(seen);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateInOneCheck)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_WalkAll(benchmark::State& state) {
  const auto names = Names(100'000);
  Store store;
  for (const auto& [t, s] : names) store.Gauge("check", t, s)->SetValue(1);
  for (auto _ : state) {
    double sum = 0;
    (void)store.ForAllMetrics([&](const std::string&, const Store::MetricList& list) {
      for (const auto& m : list) sum += static_cast<const GaugeMetric&>(*m).GetValue();
      return Error();
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_WalkAll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlap::vandrel

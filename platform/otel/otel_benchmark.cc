// Cost of the export path for the service's load: 100,000 gauge data points
// with five text attributes each (1,000 instruments x 100 attribute sets).
//   BM_Record            one Record with a kept attribute set (steady state)
//   BM_Collect           snapshot of every point
//   BM_CollectAndEncode  snapshot + the OTLP request's wire bytes
//   BM_EncodeFromInstruments  the requests encoded straight from the
//                        instruments, as the reader exports
// items_per_second is points per CPU-second; bytes_per_point is the size of
// the serialized request divided by the points.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/resource.h"

namespace vorlap::otel {
namespace {

constexpr int kInstruments = 1000;
constexpr int kSetsPerInstrument = 100;
constexpr int kPoints = kInstruments * kSetsPerInstrument;

struct Load {
  MeterProvider provider{DefaultResource(), nullptr};
  std::vector<Float64Gauge> gauges;
  std::vector<AttributeSet> sets;  // kPoints, instrument-major

  Load() {
    Meter meter = provider.GetMeter("korvel/legacy/vorlap");
    for (int i = 0; i < kInstruments; ++i) {
      const std::string name = fmt::format("check{}_metric{}", i / 10, i % 10);
      gauges.push_back(*meter.CreateFloat64Gauge(name, name));
      for (int j = 0; j < kSetsPerInstrument; ++j) {
        const std::string field = fmt::format("/var/field{}", j);
        const std::string value = fmt::format("{}.500000", i * 100 + j);
        sets.push_back(AttributeSet{{"overwrite_field_name", field},
                                    {"overwrite_field_value", value},
                                    {"trein", "4711"},
                                    {"type", "gauge"},
                                    {"destination", "legacy"}});
        gauges.back().Record(i * 100 + j + 0.5, sets.back());
      }
    }
  }
};

Load& TheLoad() {
  static Load* load = new Load;
  return *load;
}

void BM_Record(benchmark::State& state) {
  Load& load = TheLoad();
  size_t k = 0;
  for (auto _ : state) {
    load.gauges[k / kSetsPerInstrument].Record(1.5, load.sets[k]);
    if (++k == static_cast<size_t>(kPoints)) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record);

void BM_Collect(benchmark::State& state) {
  Load& load = TheLoad();
  for (auto _ : state) {
    ResourceMetrics rm = load.provider.Collect();
    benchmark::DoNotOptimize(rm.scope_metrics.data());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond);

void BM_CollectAndEncode(benchmark::State& state) {
  Load& load = TheLoad();
  size_t bytes = 0;
  for (auto _ : state) {
    ResourceMetrics rm = load.provider.Collect();
    std::string wire;
    EncodeExportRequest(rm, &wire);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["bytes_per_point"] = static_cast<double>(bytes) / kPoints;
}
BENCHMARK(BM_CollectAndEncode)->Unit(benchmark::kMillisecond);

void BM_EncodeFromInstruments(benchmark::State& state) {
  Load& load = TheLoad();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    load.provider.EncodeRequests(kMaxRequestBytes, [&](EncodedRequest& request) {
      bytes += request.bytes.size();
      benchmark::DoNotOptimize(request.bytes.data());
    });
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["bytes_per_point"] = static_cast<double>(bytes) / kPoints;
}
BENCHMARK(BM_EncodeFromInstruments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlap::otel

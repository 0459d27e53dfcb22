// Cost of the export path for the service's load: 100,000 gauge data points
// with five text attributes each (1,000 instruments x 100 attribute sets).
//   BM_Record            one Record with a kept attribute set (steady state)
//   BM_Collect           snapshot of every point
//   BM_CollectAndEncode  snapshot + the OTLP request's wire bytes
//   BM_EncodeFromInstruments  the requests encoded straight from the
//                        instruments, as the reader exports
//   BM_Compress/<format>/<level>  the encoded requests compressed: gzip at
//                        zlib's default level is what gRPC does to each
//                        request it sends with gzip on; zlib at level 3 what
//                        the buffer does to a record that waits
//   BM_Decompress        a waiting record read back
//   BM_DeliveryGzip/<path>/<waited>  the gzip work of delivering every
//                        request once with gzip on the wire, per point:
//                        path 0 as it was (gRPC compresses each send at
//                        its default level, and the wire count compresses it
//                        again; a record that waited was also compressed in
//                        zlib framing and decompressed before the send),
//                        path 1 as it is (each record compressed once as a
//                        joinable gzip member at the buffer's level, the
//                        members joined into one request, sent as they are);
//                        bytes_per_point is what goes on the wire
// items_per_second is points per CPU-second; bytes_per_point is the size of
// the serialized request divided by the points.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/resource.h"
#include "platform/otel/zlib_codec.h"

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

std::vector<std::string> EncodedRequests() {
  std::vector<std::string> out;
  TheLoad().provider.EncodeRequests(kMaxRequestBytes, [&](EncodedRequest& r) { out.push_back(std::move(r.bytes)); });
  return out;
}

// Arguments: format (0 zlib, 1 gzip), level (-1: zlib's default).
void BM_Compress(benchmark::State& state) {
  const std::vector<std::string> requests = EncodedRequests();
  const ZlibFormat format = state.range(0) == 1 ? ZlibFormat::kGzip : ZlibFormat::kZlib;
  const int level = static_cast<int>(state.range(1));
  size_t raw = 0;
  size_t packed = 0;
  for (auto _ : state) {
    raw = packed = 0;
    for (const std::string& r : requests) {
      Result<std::string> c = ZlibCompress(r, format, level);
      raw += r.size();
      packed += c->size();
      benchmark::DoNotOptimize(c->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["bytes_per_point"] = static_cast<double>(packed) / kPoints;
  state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(packed);
}
BENCHMARK(BM_Compress)->Args({1, kZlibDefaultLevel})->Args({0, 3})->Args({0, 1})->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
  std::vector<std::pair<std::string, size_t>> packed;
  for (const std::string& r : EncodedRequests()) packed.emplace_back(*ZlibCompress(r, ZlibFormat::kZlib, 3), r.size());
  for (auto _ : state) {
    for (const auto& [p, size] : packed) {
      Result<std::string> d = ZlibDecompress(p, ZlibFormat::kZlib, size);
      benchmark::DoNotOptimize(d->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);

// Arguments: path (0: before, 1: now), waited (0: sent at once, 1: waited).
void BM_DeliveryGzip(benchmark::State& state) {
  const std::vector<std::string> requests = EncodedRequests();
  const bool now = state.range(0) == 1;
  const bool waited = state.range(1) == 1;
  size_t wire = 0;
  for (auto _ : state) {
    wire = 0;
    if (now) {
      std::vector<std::string> members;
      for (const std::string& r : requests) members.push_back(*GzipMember(r, 3));
      std::vector<std::string_view> parts(members.begin(), members.end());
      const std::string joined = JoinGzipMembers(parts);
      wire = joined.size();
      benchmark::DoNotOptimize(joined.data());
    } else {
      for (const std::string& r : requests) {
        std::string raw = r;
        if (waited) {
          const std::string kept = *ZlibCompress(r, ZlibFormat::kZlib, 3);
          raw = *ZlibDecompress(kept, ZlibFormat::kZlib, r.size());
        }
        const std::string sent = *ZlibCompress(raw, ZlibFormat::kGzip, kZlibDefaultLevel);
        const uint64_t counted = *ZlibCompressedSize(raw, ZlibFormat::kGzip, kZlibDefaultLevel);
        wire += sent.size();
        benchmark::DoNotOptimize(counted);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["bytes_per_point"] = static_cast<double>(wire) / kPoints;
}
BENCHMARK(BM_DeliveryGzip)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlap::otel

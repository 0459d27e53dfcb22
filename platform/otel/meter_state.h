// MeterState: one meter's scope and instruments (an implementation detail
// of meter.h, shared with the provider that collects it).
//
// Ownership: shared by the Meter handles and every provider that adopted the
// meter; owns its instruments, kept side by side in blocks (a service may
// create one instrument per metric: no allocation and no reference count of
// its own per instrument). An instrument handle shares ownership of the
// whole meter state (an aliasing shared_ptr), so an instrument lives as long
// as its meter or any handle. Thread-safe: `mu` guards the instrument list
// and its index; each instrument has its own lock.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/clock.h"
#include "platform/base/hash_mix.h"
#include "platform/base/mutex.h"
#include "platform/base/position_index.h"
#include "platform/base/text_arena.h"
#include "platform/base/result.h"
#include "platform/otel/instrument_storage.h"
#include "platform/otel/meter.h"
#include "platform/otel/metric_data.h"

namespace vorlap::otel::internal {

// Instruments side by side in blocks of a page, in creation order; an
// instrument never moves. Not thread-safe: the meter's `mu` guards it.
class InstrumentBlocks {
 public:
  // 102 x 40 bytes: a page with the allocator's header.
  static constexpr size_t kPerBlock = 4080 / sizeof(InstrumentStorage);

  InstrumentStorage& emplace_back() {
    if (size_ % kPerBlock == 0) blocks_.push_back(std::make_unique<InstrumentStorage[]>(kPerBlock));
    ++size_;
    return (*this)[size_ - 1];
  }
  InstrumentStorage& operator[](size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
  const InstrumentStorage& operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
  size_t size() const { return size_; }

 private:
  std::vector<std::unique_ptr<InstrumentStorage[]>> blocks_;
  size_t size_ = 0;
};

// One meter: its scope and its instruments, in creation order.
struct MeterState : std::enable_shared_from_this<MeterState> {
  InstrumentationScope scope;
  mutable Mutex mu;  // not the instruments' points: each has its own lock
  // Never shrinks: an instrument keeps its address for the meter's life.
  InstrumentBlocks gauges VORLAP_GUARDED_BY(mu);
  TextArena names VORLAP_GUARDED_BY(mu);  // the instruments' names
  // Identity of an instrument: its value type and its name in any letter
  // case. The index holds positions in `gauges` (no key copies and no node
  // per instrument: a service may create one instrument per metric).
  struct Key {
    std::string_view name;
    ValueType type;
    InstrumentKind kind;
  };
  static uint64_t Hash(const Key& k) {
    uint64_t h = static_cast<uint64_t>(k.type) * 2 + static_cast<uint64_t>(k.kind) + kHashGolden;
    for (char c : k.name) h = (h ^ static_cast<unsigned char>(AsciiToLower(c))) * 0x100000001b3ULL;
    return Mix64(h);
  }
  static bool Same(const Key& a, const Key& b) {
    if (a.type != b.type || a.kind != b.kind || a.name.size() != b.name.size()) return false;
    for (size_t i = 0; i < a.name.size(); ++i) {
      if (AsciiToLower(a.name[i]) != AsciiToLower(b.name[i])) return false;
    }
    return true;
  }
  static Key Of(const InstrumentStorage& g) { return Key{g.name(), g.value_type, g.kind}; }
  // Positions in `gauges`; looked up only when an instrument is asked for
  // by name (once per metric), so it may be three quarters full.
  PositionIndex by_key VORLAP_GUARDED_BY(mu){PositionIndex::Fill::kThreeQuarters};
  // The description and unit of the instruments that have has_rare (node
  // based: an entry keeps its address).
  std::unordered_map<const InstrumentStorage*, InstrumentStorage::Rare> rare VORLAP_GUARDED_BY(mu);

  // The Rare entry of `g` (null without has_rare). An entry is never
  // removed: the pointer stays valid while the meter lives.
  const InstrumentStorage::Rare* RareOf(const InstrumentStorage& g) const {
    if (!g.has_rare) return nullptr;
    MutexLock lock(mu);
    return &rare.at(&g);
  }

  Result<std::shared_ptr<InstrumentStorage>> GetGauge(std::string_view name, std::string_view description,
                                                 std::string_view unit, ValueType type,
                                                 InstrumentKind kind = InstrumentKind::kGauge) {
    if (Error err = ValidateInstrumentName(name)) return err;
    const Key key{name, type, kind};
    const uint64_t hash = Hash(key);
    MutexLock lock(mu);
    const auto low = static_cast<uint32_t>(hash);
    // The index's callbacks run inside Find and Insert, under this lock (the
    // analysis does not follow a lock into a lambda).
    const auto same = [&](uint32_t p) VORLAP_NO_THREAD_SAFETY_ANALYSIS {
      return gauges[p].key_hash == low && Same(key, Of(gauges[p]));
    };
    const auto hash_of = [&](uint32_t p) VORLAP_NO_THREAD_SAFETY_ANALYSIS { return uint64_t{gauges[p].key_hash}; };
    if (const uint32_t found = by_key.Find(hash, same); found != PositionIndex::kNotFound) {
      return Handle(gauges[found]);
    }
    InstrumentStorage& g = gauges.emplace_back();
    g.name_data = names.Add(name).data();
    g.name_size = static_cast<uint8_t>(name.size());  // a valid name has at most 255 bytes
    if (description != name || !unit.empty()) {
      rare.emplace(&g, InstrumentStorage::Rare{std::string(description), std::string(unit)});
      g.has_rare = true;
    }
    g.value_type = type;
    g.kind = kind;
    g.start_time_unix_nano = kind == InstrumentKind::kCounter ? ProcessStartUnixNano()
                                                              : static_cast<uint64_t>(SystemClocks().WallNanos());
    g.key_hash = low;
    // The index picks slots by the hash's low bits only (far fewer than 2^32
    // slots), so the kept low half serves a rebuild.
    by_key.Insert(hash, static_cast<uint32_t>(gauges.size() - 1), hash_of);
    return Handle(g);
  }

  // A handle to `g` (one of `gauges`) that keeps this meter state alive.
  std::shared_ptr<InstrumentStorage> Handle(InstrumentStorage& g) {
    return std::shared_ptr<InstrumentStorage>(shared_from_this(), &g);
  }

  template <typename T>
  Result<Gauge<T>> MakeGauge(std::string_view name, std::string_view description, std::string_view unit) {
    constexpr ValueType type = std::is_same_v<T, double> ? ValueType::kDouble : ValueType::kInt64;
    auto g = GetGauge(name, description, unit, type);
    if (!g) return g.error();
    return Gauge<T>(std::move(*g));
  }

  Result<Int64Counter> MakeCounter(std::string_view name, std::string_view description, std::string_view unit) {
    auto g = GetGauge(name, description, unit, ValueType::kInt64, InstrumentKind::kCounter);
    if (!g) return g.error();
    return Int64Counter(std::move(*g));
  }

  // Encodes every instrument with points as a metric of this meter's scope.
  // Instruments are never removed from a meter, so the pointers taken under
  // `mu` stay valid while the meter lives.
  void Encode(uint64_t now, RequestEncoder& encoder, std::vector<PointView>& scratch) const {
    std::vector<const InstrumentStorage*> instruments;
    {
      MutexLock lock(mu);
      instruments.reserve(gauges.size());
      for (size_t k = 0; k < gauges.size(); ++k) instruments.push_back(&gauges[k]);
    }
    encoder.BeginScope(scope);
    for (const InstrumentStorage* g : instruments) g->Encode(now, RareOf(*g), encoder, scratch);
  }

  void Collect(uint64_t now, std::vector<ScopeMetrics>& out) {
    std::vector<const InstrumentStorage*> snapshot;
    {
      MutexLock lock(mu);
      snapshot.reserve(gauges.size());
      for (size_t k = 0; k < gauges.size(); ++k) snapshot.push_back(&gauges[k]);
    }
    ScopeMetrics sm;
    sm.metrics.reserve(snapshot.size());  // no regrowth: a service may hold one instrument per metric
    for (const InstrumentStorage* g : snapshot) g->Collect(now, RareOf(*g), sm.metrics);
    if (sm.metrics.empty()) return;
    sm.scope = scope;
    out.push_back(std::move(sm));
  }
};


}  // namespace vorlap::otel::internal

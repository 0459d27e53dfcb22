// InstrumentStorage: the state of one instrument (a gauge or a counter) of a
// meter: its descriptor and its data points (an implementation detail of
// meter.h and held_point.h).
//
// Ownership: owned by the meter state that created the instrument (kept
// there for the meter's life, never moved); every handle to it (Gauge,
// Int64Counter, HeldPoint) shares ownership of that meter state. Thread-safe through mu():
// every access to `points` (and to the keys HeldPoints reach into) holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/spin_mutex.h"
#include "platform/otel/metric_data.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/point_table.h"

namespace vorlap::otel::internal {

// The lock of an instrument's points: one of a fixed set shared by hash of
// the instrument's address, so an instrument (a service may have one per
// metric) carries no mutex of its own. Each operation takes one lock only.
SpinMutex& PointsLock(const void* instrument);

struct InstrumentStorage {
  // What most instruments do not have: kept apart, by the meter (see
  // MeterState::rare), to keep the common ones small.
  struct Rare {
    std::string description;
    std::string unit;
  };

  // The instrument's name (at most 255 bytes, as the name syntax allows).
  std::string_view name() const { return {name_data, name_size}; }

  // 40 bytes: a service may have one instrument per metric.
  const char* name_data = nullptr;  // name_size bytes, kept by the meter (its text arena) for the instrument's life
  uint64_t start_time_unix_nano = 0;

  // The lock of `points` (and of the keys HeldPoints reach into).
  SpinMutex& mu() const { return PointsLock(this); }
  PointTable points VORLAP_GUARDED_BY(mu());

  uint32_t key_hash = 0;  // the meter's index: low bits of the hash of name, type and kind
  uint8_t name_size = 0;
  ValueType value_type = ValueType::kDouble;
  InstrumentKind kind = InstrumentKind::kGauge;
  // The description is not the name, or there is a unit: both are in the
  // meter's Rare entry of this instrument.
  bool has_rare = false;

  // Appends a snapshot of the points, stamped `now`, to `out`; nothing when
  // there are none. `rare` is the meter's entry of this instrument (null
  // without has_rare).
  void Collect(uint64_t now, const Rare* rare, std::vector<MetricData>& out) const;
  // Encodes the points, stamped `now`, as one metric of `encoder`'s current
  // scope, under the lock and without copying them; nothing when there are
  // none. Requests completed meanwhile are delivered after the lock is
  // released. `scratch` is the caller's reusable buffer; `rare` as above.
  void Encode(uint64_t now, const Rare* rare, RequestEncoder& encoder, std::vector<PointView>& scratch) const;
};

static_assert(sizeof(InstrumentStorage) == 40);

}  // namespace vorlap::otel::internal
